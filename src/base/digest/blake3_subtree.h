// Subtrees of BLAKE3's hash tree (see blake3_subtree.c), default hash mode.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "blake3.h"

#ifdef __cplusplus
extern "C" {
#endif

// The chaining values of the two halves of the subtree made of the `len`
// input bytes (a power of two, at least two chunks) that start at chunk
// `chunk_counter` (a multiple of len / 1024).
void cov_blake3_subtree_pair(const uint8_t* input, size_t len, uint64_t chunk_counter,
                             uint8_t out[2 * BLAKE3_OUT_LEN]);

// Adds that subtree, of `chunks` chunks, to a hasher that has taken exactly
// the input before it (a whole number of such subtrees, no partial chunk).
void cov_blake3_hasher_push_subtree(blake3_hasher* self, const uint8_t pair[2 * BLAKE3_OUT_LEN],
                                    uint64_t chunks);

#ifdef __cplusplus
}
#endif
