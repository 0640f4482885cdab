#pragma once

#include <QString>

// Texts that reach the technician's terminal.
namespace cli {

// Whether the character can act on a terminal or reorder what it shows instead of
// being shown: the C0 controls, DEL, the C1 controls and the bidirectional
// embeddings, overrides, isolates and marks.
bool IsControlCharacter(char32_t c);
bool HasControlCharacters(const QString& text);

} // namespace cli
