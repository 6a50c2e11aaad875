// The server's vector text: any bytes give values or an error, never a
// crash; what is accepted holds only finite values and reads back the same
// after writing it again.
#include <cmath>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "pgvector-host/vector_text.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = pgvector_host::DecodeVector(text);
  if (!v) return 0;
  FUZZ_CHECK(!v->empty());
  for (float x : *v) FUZZ_CHECK(std::isfinite(x));
  auto again = pgvector_host::EncodeVector(*v, v->size());
  FUZZ_CHECK(again.has_value());
  auto back = pgvector_host::DecodeVector(*again);
  FUZZ_CHECK(back.has_value() && back->size() == v->size());
  FUZZ_CHECK(std::memcmp(back->data(), v->data(), v->size() * sizeof(float)) == 0);
  return 0;
}
