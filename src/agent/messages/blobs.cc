#include "agent/messages/blobs.h"

#include "agent/messages/wire.h"

namespace cov::agent {

cov::expected<BlobReference, std::string> read_blob_reference(std::string_view body) {
  return detail::read_whole<BlobReference>(body);
}

}  // namespace cov::agent
