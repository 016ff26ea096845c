// Fuzz target: the settings file reader and the upgrade that completes and
// cleans what it read. A document that loads must come out of the upgrade
// as an object that the settings writer lays out in plain ASCII, and that
// text must read back as a settings file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json_writer.hpp"
#include "base/settings_store.hpp"
#include "fuzz_support.hpp"

using fuzzing::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  base::Json doc;
  const auto r = base::ParseSettingsText(text, doc);
  if (r.kind == base::SettingsStore::Load::kMalformed) {
    Check(!r.error_type.empty());
    return 0;
  }
  Check(doc.is_object());
  base::UpgradeConfigFile(doc);
  Check(doc.is_object());
  const std::string out = base::DumpJson(doc, base::JsonLayout::kIndent2);
  for (const char c : out) Check(c == '\n' || (c >= 0x20 && c <= 0x7e));
  base::Json again;
  Check(base::ParseSettingsText(out, again).kind == base::SettingsStore::Load::kLoaded);
  Check(again.size() == doc.size());
  return 0;
}
