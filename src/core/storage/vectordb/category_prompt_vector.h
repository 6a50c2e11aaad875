#pragma once
// The text vectors of the smart-category prompts (table
// "category_prompt_vector", one for the service, created with its indexes
// by the first operation that needs it).
//
// A stateless store with one process-wide constant object,
// `CategoryPromptVectorDao`; safe from any thread. Every operation takes the
// handle from GetDB (starting the server when needed) and raises (throws
// hubmodel::Error) any failure, an unreachable server included.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/storage/vectordb/entity.h"

namespace vectordb {

class CategoryPromptVectorStore {
 public:
  // Removes every prompt row.
  void DeleteAll() const;
  // Inserts one row. Raises, writing nothing, when `vector` does not have
  // 1024 finite values, when `prompt` holds a NUL byte, or when the prompt
  // is already stored (unique index).
  void Create(const std::string& prompt, std::span<const float> vector) const;
  // The row of `prompt` (Prompt and Vector; Id stays 0); nullopt when none.
  std::optional<CategoryPromptVectorEntity> SelectByPrompt(const std::string& prompt) const;
  // Every row (id, prompt, vector), in the server's order.
  std::vector<CategoryPromptVectorEntity> ListAll() const;
};

inline constexpr CategoryPromptVectorStore CategoryPromptVectorDao{};

}  // namespace vectordb
