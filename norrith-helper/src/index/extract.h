// Plain text of the indexed document types: docx, xlsx and pptx members cut
// apart with text searches, PDF through poppler, txt/csv/log as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace norrith {

// The extracted text, or "" whenever nothing can be extracted. `extension`
// is already lower-cased. Never fails and logs nothing.
std::string extract_text(const std::string& path, std::string_view extension);

}  // namespace norrith
