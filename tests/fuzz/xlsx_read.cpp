// A workbook's bytes through the spreadsheet reader (ZIP archive, shared strings, first sheet).
// Whatever the bytes, the answer is rows within the preview's bounds or a "읽기 실패: " error.
#include "fuzz_env.h"
#include "util/strings.h"
#include "workspace/artifacts.h"

using namespace quillory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in = fuzz::bytes(data, size);
  // Small bounds as well, so the cuts themselves are exercised.
  const size_t rows_max = size % 2 ? 500 : 3, cols_max = size % 3 ? 60 : 2;
  json r = read_xlsx_bytes(in, rows_max, cols_max);
  if (r.contains("error")) {
    if (!r["error"].is_string() || !starts_with(r["error"].get<std::string>(), "읽기 실패: "))
      fuzz::violation("an error that is not a read failure", r.dump());
    return 0;
  }
  if (!r.contains("rows") || !r["rows"].is_array()) fuzz::violation("neither rows nor an error", r.dump());
  const json& rows = r["rows"];
  if (rows.size() > rows_max) fuzz::violation("more rows than asked for", std::to_string(rows.size()));
  for (auto& row : rows) {
    if (!row.is_array() || row.empty() || row.size() > cols_max) fuzz::violation("a row out of bounds", row.dump());
    for (auto& c : row)
      if (!c.is_string()) fuzz::violation("a cell that is not text", row.dump());
  }
  (void)dump_json(r);  // every text can be written out
  return 0;
}
