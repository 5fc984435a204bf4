// Fuzzes the Word, Excel and PowerPoint 97-2003 readers. The first input
// byte picks what the rest is: the main stream of a .doc (its table stream
// holds the same bytes, so that the piece table may point anywhere in them),
// of a .xls or of a .ppt, put in a compound file made here so that the
// fuzzer works on the readers' parsing rather than on the container; or a
// whole file of one of the three formats, container included.
#include "index/extract.h"
#include "text.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace {

struct Format {
  const char* extension;
  std::initializer_list<const char*> streams;
};

const Format kFormats[] = {
    {"doc", {"WordDocument", "0Table", "1Table"}},
    {"xls", {"Workbook"}},
    {"ppt", {"PowerPoint Document"}},
};

std::string compound_file(const Format& format, const uint8_t* data, size_t size) {
  GsfOutput* memory = gsf_output_memory_new();
  GsfOutfile* outfile = gsf_outfile_msole_new(memory);
  for (const char* name : format.streams) {
    GsfOutput* stream = gsf_outfile_new_child(outfile, name, FALSE);
    gsf_output_write(stream, size, data);
    gsf_output_close(stream);
    g_object_unref(stream);
  }
  gsf_output_close(GSF_OUTPUT(outfile));
  g_object_unref(outfile);
  std::string bytes(reinterpret_cast<const char*>(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory))),
                    static_cast<size_t>(gsf_output_size(memory)));
  g_object_unref(memory);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0] % 6;
  const Format& format = kFormats[pick % 3];
  const std::string document = pick < 3 ? compound_file(format, data + 1, size - 1)
                                        : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string text = norrith::extract_text(document, format.extension);
  if (!norrith::is_valid_utf8(text)) std::abort();
  return 0;
}
