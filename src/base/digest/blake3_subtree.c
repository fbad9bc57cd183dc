// BLAKE3's own sources, with two entry points its public interface lacks:
// the chaining values of one subtree of the hash tree, computed on any
// thread, and the step that adds such a subtree to a hasher. Together they
// let a long input be hashed as a tree over pieces that arrive in any order,
// with the same result as hashing it front to back.
#include "blake3.c"

#include "blake3_subtree.h"

void cov_blake3_subtree_pair(const uint8_t* input, size_t len, uint64_t chunk_counter,
                             uint8_t out[2 * BLAKE3_OUT_LEN]) {
  compress_subtree_to_parent_node(input, len, IV, chunk_counter, 0, out);
}

void cov_blake3_hasher_push_subtree(blake3_hasher* self, const uint8_t pair[2 * BLAKE3_OUT_LEN],
                                    uint64_t chunks) {
  // What blake3_hasher_update does with a whole subtree at a chunk boundary.
  uint8_t left[BLAKE3_OUT_LEN], right[BLAKE3_OUT_LEN];
  memcpy(left, pair, BLAKE3_OUT_LEN);
  memcpy(right, pair + BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
  hasher_push_cv(self, left, self->chunk.chunk_counter);
  hasher_push_cv(self, right, self->chunk.chunk_counter + chunks / 2);
  self->chunk.chunk_counter += chunks;
}
