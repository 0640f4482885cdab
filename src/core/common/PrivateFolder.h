#pragma once

#include <QByteArray>
#include <QString>

// The folders where the programs keep the files nobody named for them (the list of
// devices to try again, bugreport.txt, the single-instance lock, the per-device
// locks). They belong to this user alone, so no other user can plant a link or a
// file under a name the programs are about to use. One back-end per platform
// (PrivateFolderPosix.cpp, PrivateFolderWindows.cpp).
//
// A private folder is a real folder (not a symbolic link), owned by this user, with
// no access for anybody else: it is made so when missing, its mode is narrowed when
// it is this user's, and it is refused otherwise. Every refusal is a CException of
// kind OutputUnwritable naming the folder, what is wrong and what to do.
//
// On Windows the folders are in %LOCALAPPDATA%\KORVA: <program> for a program's
// state, runtime for the shared files. A folder is refused when it is a reparse
// point (a symbolic link or a junction) or owned by another account; one made here
// gets an access list of its own (this user, SYSTEM and the Administrators), and an
// existing folder of this user's keeps its access list. XDG_RUNTIME_DIR means
// nothing there: UsableRuntimeDirectory is always empty.

// Makes the folder (and its missing parents) and checks it as above.
void EnsurePrivateFolder(const QString& path);

// The user's folder for a program's state: $XDG_STATE_HOME/<program> when
// XDG_STATE_HOME is an absolute path, otherwise ~/.local/state/<program>. Made and
// checked as a private folder.
QString PrivateStateFolder(const QString& program);

// XDG_RUNTIME_DIR when it names a private folder of this user's (it is never made
// or changed here); empty otherwise (unset, relative, a link, someone else's, open
// to others).
QString UsableRuntimeDirectory();

// The folder of the files every program of this system shares while it runs (the
// per-device locks, the single-instance lock when XDG_RUNTIME_DIR is not usable):
// "korva-zelk" in XDG_RUNTIME_DIR when that is usable, else in /run/user/<uid> when
// that is this user's private folder, else in the user's state folder
// (~/.local/state/korva-zelk/runtime). Made and checked as a private folder.
QString PrivateRuntimeFolder();

// Creates the file anew and writes the bytes: never through a symbolic link and never
// over a file that exists (mode 0600). For files in a private folder under names
// of their own (a time stamp). Throws CException "Cannot write "<path>": <reason>."
// (kind OutputUnwritable).
void WriteNewPrivateFile(const QString& path, const QByteArray& bytes);

// Reads a regular file, not through a symbolic link; empty when there is none (or it
// cannot be read). At most maxBytes from the end of the file when it is longer.
QByteArray ReadPrivateFile(const QString& path, qint64 maxBytes);
