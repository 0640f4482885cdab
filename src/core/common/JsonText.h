#pragma once

#include <QByteArray>
#include <QByteArrayView>

// JSON string text as the DGCM messages carry it, written by the client's requests
// and by the simulator's replies alike: quote, backslash and control characters
// escaped (\uXXXX for controls), every other byte copied. Bytes of multi-byte UTF-8
// sequences are all 0x80 or above, so escaping byte by byte equals escaping by
// character. Long runs without escapes (a file chunk's Base64 text) are scanned many
// bytes at a time.

// Writes the string's contents (no quotes) at o, which has room for 6 bytes per
// byte of text; returns the end of what it wrote.
char* WriteJsonStringContents(char* o, QByteArrayView text);
// The same with the quotes (room: 6 per byte + 2).
char* WriteJsonString(char* o, QByteArrayView text);
// Appends the quoted string to out.
void AppendJsonString(QByteArray& out, QByteArrayView text);
