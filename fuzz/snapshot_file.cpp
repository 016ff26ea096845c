// Fuzz target: the snapshot reader. The first byte picks the kind of object
// and how the rest is used: as a whole file (the container checks), or as a
// payload put into a good container, so that the decoders are reached past
// the checksum. Whatever decodes must encode again to bytes that decode to
// the same encoding.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "guide/snapshots.hpp"

namespace {

using fuzzing::Check;

template <class T>
std::string Encoded(const T& obj) {
  std::string out;
  base::SnapWriter w(out);
  base::SnapshotCodec<T>::Encode(obj, w);
  return out;
}

template <class T>
void Try(std::string_view name, bool wrap, std::string_view bytes) {
  using Codec = base::SnapshotCodec<T>;
  std::string file;
  if (wrap) {
    const std::string head = base::SnapshotHead(Codec::kKind, Codec::kVersion, 0, bytes.size());
    file = head;
    file.append(bytes);
    file += base::SnapshotTail(head, bytes);
  } else {
    file.assign(bytes);
  }
  std::string_view payload;
  uint64_t count = 0;
  std::string error;
  const auto read =
      base::CheckSnapshotBytes(file, Codec::kKind, Codec::kVersion, payload, count, error);
  if (wrap) Check(read == base::SnapshotRead::kOk && payload == bytes && count == 0);
  if (read != base::SnapshotRead::kOk) {
    Check(!error.empty());
    return;
  }
  // The count in the file is not checked against the object here: the
  // decoder runs to the end either way.
  base::SnapReader r(payload);
  std::optional<T> decoded;
  try {
    decoded.emplace(Codec::Decode(r));
  } catch (const base::SnapshotError&) {
    return;
  }
  const T& obj = *decoded;
  const std::string once = Encoded(obj);
  base::SnapReader again(once);
  const T back = Codec::Decode(again);
  Check(again.AtEnd());
  Check(Codec::Count(back) == Codec::Count(obj));
  Check(Encoded(back) == once);
  // The whole path a load takes, with its logging.
  (void)base::DecodeSnapshot<T>(name, payload, Codec::Count(obj));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool wrap = (pick & 0x80) == 0;
  switch (pick % 3) {
    case 0:
      Try<guide::ServiceList>(guide::kChannelsSnapshot, wrap, rest);
      break;
    case 1:
      Try<guide::ProgramSchedule>(guide::kScheduleSnapshot, wrap, rest);
      break;
    default:
      Try<guide::ProgramCache>(guide::kCacheSnapshot, wrap, rest);
      break;
  }
  return 0;
}
