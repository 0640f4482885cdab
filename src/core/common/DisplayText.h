#pragma once

#include <QString>

// Texts from devices and files as they are shown to the technician: on a terminal,
// in a report, in a table.

// Whether the character can act on a terminal or reorder what it shows instead of
// being shown: the C0 controls, DEL, the C1 controls and the bidirectional
// embeddings, overrides, isolates and marks.
bool IsControlCharacter(char32_t c);
bool HasControlCharacters(const QString& text);

// The text with every such character shown as a visible escape: \t, \n and \r,
// \xHH for the other C0 controls and DEL, \uHHHH for the C1 controls and the
// bidirectional ones. Whatever a device or a file puts into a text, it can then
// neither act on the terminal nor hide or fake other lines.
QString VisibleLine(const QString& text);
// The same, but a text of several lines keeps its line breaks, each as a plain LF
// (CR LF included, never a bare CR): for the program's own multi-line messages,
// with device texts inside.
QString VisibleText(const QString& text);

// A size as a technician reads it: "512 B", "1.5 KiB", "293.0 MiB", "1.25 GiB".
QString HumanBytes(double bytes);
