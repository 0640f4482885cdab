#include "load/ZipDeviceSource.h"

#include <QIODevice>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace {

struct DeviceSource
{
    QIODevice* Device;
    qint64 Size;
    zip_error_t Error;
};

zip_int64_t DeviceSourceCommand(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* s = static_cast<DeviceSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_READ: {
        const qint64 n = s->Device->read(static_cast<char*>(data),
                                         qint64(std::min<zip_uint64_t>(length, std::numeric_limits<qint32>::max())));
        if (n < 0) {
            zip_error_set(&s->Error, ZIP_ER_READ, EIO);
            return -1;
        }
        return n;
    }
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(zip_uint64_t(s->Device->pos()), zip_uint64_t(s->Size),
                                                              data, length, &s->Error);
        if (to < 0)
            return -1;
        if (!s->Device->seek(to)) {
            zip_error_set(&s->Error, ZIP_ER_SEEK, EIO);
            return -1;
        }
        return 0;
    }
    case ZIP_SOURCE_TELL: return s->Device->pos();
    case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) {
            zip_error_set(&s->Error, ZIP_ER_INVAL, 0);
            return -1;
        }
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = zip_uint64_t(s->Size);
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->Error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&s->Error);
        delete s;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default: zip_error_set(&s->Error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

} // namespace

zip_source_t* NewZipDeviceSource(QIODevice& device, qint64 size, zip_error_t* error)
{
    auto* state = new DeviceSource{&device, size, {}};
    zip_error_init(&state->Error);
    zip_source_t* source = zip_source_function_create(DeviceSourceCommand, state, error);
    // On success the state belongs to libzip, which has it deleted through ZIP_SOURCE_FREE. On
    // failure that command never comes, so it is released here.
    if (!source) {
        zip_error_fini(&state->Error);
        delete state;
    }
    return source;
}
