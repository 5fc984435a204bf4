// ZIP members read into memory with a doubling buffer under the budgets.
#include "index/readers/zip_archive.h"

#include "text.h"

#include <algorithm>

namespace norrith {

namespace {

constexpr std::uint64_t kFirstBuffer = std::uint64_t{1} << 20;

struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

zip_t* open_archive(std::string_view document) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(document.data(), document.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr && source != nullptr) zip_source_free(source);  // still ours when the open failed
  zip_error_fini(&error);
  return archive;
}

}  // namespace

ZipArchive::ZipArchive(std::string_view document, const ExtractLimits& limits)
    : zip_(open_archive(document)), member_cap_(limits.max_member_bytes), remaining_(limits.max_archive_bytes) {}

std::optional<zip_uint64_t> ZipArchive::locate(const std::string& name) const {
  zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<zip_uint64_t>(index);
}

zip_uint64_t ZipArchive::member_count() const {
  zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
  return count < 0 ? 0 : static_cast<zip_uint64_t>(count);
}

std::string_view ZipArchive::member_name(zip_uint64_t index) const {
  const char* name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW);
  return name ? std::string_view(name) : std::string_view();
}

bool ZipArchive::read(zip_uint64_t index, std::string& out) {
  out.clear();
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(zip_.get(), index, 0, &info) != 0) return false;
  if ((info.valid & ZIP_STAT_ENCRYPTION_METHOD) && info.encryption_method != ZIP_EM_NONE) return false;
  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(zip_.get(), index, 0));
  if (!file) return false;

  const std::uint64_t cap = std::min(member_cap_, remaining_);
  // One byte beyond the cap tells a member that fits from one that does not.
  const std::uint64_t window = cap + 1;
  // The recorded size is only a hint (a forged one must not make every
  // member cost a large allocation); the buffer doubles as data arrives.
  std::uint64_t first = (info.valid & ZIP_STAT_SIZE) ? std::min(info.size, kFirstBuffer - 1) + 1 : kFirstBuffer;
  out.resize(static_cast<std::size_t>(std::min(first, window)));
  std::uint64_t filled = 0;
  bool complete = true;
  for (;;) {
    if (filled == out.size()) {
      if (filled >= window) {
        complete = false;
        break;
      }
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(window, std::max<std::uint64_t>(65536, filled * 2))));
    }
    zip_int64_t n = zip_fread(file.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      complete = false;
      break;
    }
    if (n == 0) break;
    filled += static_cast<std::uint64_t>(n);
  }
  filled = std::min(filled, cap);
  out.resize(static_cast<std::size_t>(filled));
  remaining_ -= filled;
  if (!complete) out.resize(utf8_whole_prefix(out).size());
  return complete;
}

std::string ZipArchive::read_utf8(const std::string& name) {
  std::string text;
  std::optional<zip_uint64_t> index = locate(name);
  if (!index) return text;
  read(*index, text);  // a read failure keeps what was read before it
  if (!is_valid_utf8(text)) text.clear();
  return text;
}

}  // namespace norrith
