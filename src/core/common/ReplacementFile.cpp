// What a replacement file does alike on every platform.
#include "common/ReplacementFile.h"

#include <cstring>
#include <utility>

CReplacementFile::CReplacementFile(QString path) : m_path(std::move(path)) {}

CReplacementFile::~CReplacementFile()
{
    Cancel();
}

bool CReplacementFile::Fail(int error)
{
    m_error = QString::fromLocal8Bit(std::strerror(error));
    return false;
}
