// A ZIP archive held in memory (libzip), read within the extraction's
// budgets: the container of the office, OpenDocument and EPUB readers.
#pragma once

#include "index/readers/reader.h"

#include <zip.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norrith {

class ZipArchive {
 public:
  // The bytes stay the caller's and must outlive the archive.
  ZipArchive(std::string_view document, const ExtractLimits& limits);

  bool ok() const { return zip_ != nullptr; }

  // Index of the member with exactly this (raw) name.
  std::optional<zip_uint64_t> locate(const std::string& name) const;

  zip_uint64_t member_count() const;

  // The member's raw name bytes, "" when it cannot be read.
  std::string_view member_name(zip_uint64_t index) const;

  // Reads a member completely into `out`. False when the member is encrypted
  // (it counts as missing: `out` is empty), cannot be opened or read, or
  // holds more than the member or archive budget allows; `out` then keeps
  // what was read, cut at a character boundary.
  bool read(zip_uint64_t index, std::string& out);

  // The member of this name read whole as UTF-8: "" when it is missing,
  // encrypted or not UTF-8; a failed read keeps what came before it.
  std::string read_utf8(const std::string& name);

 private:
  struct Discard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
  };
  std::unique_ptr<zip_t, Discard> zip_;
  std::uint64_t member_cap_;
  std::uint64_t remaining_;
};

}  // namespace norrith
