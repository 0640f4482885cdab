// Writes the seed corpus of every fuzz target into <folder>/<target>/: small valid
// inputs made with the system's own writers (frames, ZIP packages, resource
// archives, pictures), from which the fuzzer mutates. `fuzz/run --make-seeds` runs
// it into fuzz/corpus/.

#include "FuzzSupport.h"

#include "device/CChannelCipher.h"
#include "device/FrameCodec.h"
#include "dgcm/CDGCM.h"
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CResourceArchiveUpdate.h"
#include "embedding/VersionInfo.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>

#include <zip.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Main sets this from its argument before any seed function runs; Write puts each target's folder
// below it.
QString g_root;

// Callers have no return of their own after a failure and rely on exit not coming back. Seeds
// written before the failure stay on disk.
void Fail(const char* what)
{
    std::fprintf(stderr, "make_seeds: %s\n", what);
    std::exit(1);
}

// The result of mkpath is not looked at, because a folder that could not be made shows up as a
// failed open. Truncate lets a new run replace the seeds of an earlier one.
void Write(const char* target, const char* name, const QByteArray& bytes)
{
    const QString folder = g_root + QLatin1Char('/') + QLatin1String(target);
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        Fail("cannot write a seed");
}

const char* const Replies[][2] = {
    {"present",
     R"({"type":"dgcm","ver":1,"id":1,"replyid":1,"cat":"discovery","cmd":"present","data":["00:11:22:33:44:55","Zelk","127.0.0.1","255.0.0.0","127.0.0.254","1","ZK-100","2.1.0","00:12:AB:34","Lobby"]})"
     "\r\n"},
    {"salt", R"({"type":"dgcm","ver":1,"id":2,"replyid":2,"cat":"discovery","cmd":"salt","data":["a1B2c3D4"]})"},
    {"values",
     R"({"type":"dgcm","ver":"1","id":-7,"cat":"system","cmd":"presult","data":[3,-1.5e3,true,null,{"a":[]},"\u00e9\"\\"],"id":9})"},
    {"ok", R"({"cmd":"ok","cat":"file","id":2147483647,"ver":1,"type":"dgcm","data":[]})"},
};

void DgcmSeeds()
{
    for (const auto& [name, text] : Replies)
        Write("dgcm_reply", name, QByteArray(text));
}

// Requests as the system writes them, for the simulated device's parser.
void SimRequestSeeds()
{
    Write("sim_request", "find_all",
          CDGCM::BuildRequestText(1, QStringLiteral("discovery"), QStringLiteral("find_all"), std::nullopt).toUtf8());
    // The last item reaches the writer as QUJD, a backslash, a quote and é, so it has to escape
    // two characters and encode one outside ASCII.
    Write("sim_request", "chunk",
          CDGCM::BuildRequestText(
              7, QStringLiteral("file"), QStringLiteral("chunk"),
              QStringList{QStringLiteral("logo.gci"), QStringLiteral("1"), QStringLiteral("QUJD\\\"\u00e9")})
              .toUtf8());
}

// Each seed is a flags byte, the handshake and two frames. Both flag values carry the same bytes
// after the first: with 0 the harness takes the frames as sealed here, with 1 it rebuilds them,
// using the leading bytes of each sealed body as the message.
void ChannelSeeds()
{
    using namespace FrameCodec;
    const KeyParts key = fuzz::ChannelKey();
    CChannelCipher cipher;
    std::uint8_t iv[IvSize] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0, 0, 0, 0};
    std::uint8_t handshake[HeaderSize];
    BuildHandshake(iv, handshake);
    for (const std::uint8_t flags : {0, 1}) {
        QByteArray seed(1, char(flags));
        seed.append(reinterpret_cast<const char*>(handshake), HeaderSize);
        std::uint32_t counter = 0;
        for (const char* message : {Replies[1][1], Replies[3][1]}) {
            QByteArray frame;
            // Counters run 1, 2, since channel_frame stops at a frame whose counter is not above
            // the one before it.
            BuildFrame(frame, iv, ++counter, message, std::strlen(message), key, cipher);
            seed += frame;
        }
        Write("channel_frame", flags ? "genuine" : "sealed", seed);
        Write("channel_read", flags ? "genuine" : "sealed", seed);
    }
}

// Builds the archive in memory: libzip writes into a growable buffer source, which is read back
// once the archive is closed.
QByteArray Zip(int compression)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    // Closing the archive drops its own reference to the source. This extra one keeps the buffer
    // readable afterwards and is given back by zip_source_free at the end.
    zip_source_keep(target);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!archive)
        Fail("zip_open_from_source");
    // S-records with correct checksums: in the second, count 0x13 plus data bytes 00 to 0F (sum
    // 0x78) gives 0x8B, whose complement is 0x74.
    static const char main[] = "S0030000FC\nS1130000000102030405060708090A0B0C0D0E0F74\n";
    static const char panel[] = "KORVA panel firmware";
    // A fixed time, so the seeds come out the same every time.
    const time_t when = 1700000000;
    zip_file_set_mtime(archive, zip_uint64_t(zip_dir_add(archive, "panel/", ZIP_FL_ENC_UTF_8)), when, 0);
    const struct
    {
        const char* name;
        const char* data;
        std::size_t size;
    } entries[] = {{"07-12-008_main.s37", main, sizeof main - 1}, {"panel/KORVA50.4XE", panel, sizeof panel - 1}};
    for (const auto& e : entries) {
        // The last argument 0 means libzip neither copies nor frees the data, so it must live
        // until zip_close, which is when entries are read and compressed. The static arrays do.
        zip_source_t* data = zip_source_buffer(archive, e.data, e.size, 0);
        const zip_int64_t index = zip_file_add(archive, e.name, data, ZIP_FL_ENC_UTF_8);
        if (index < 0)
            Fail("zip_file_add");
        zip_set_file_compression(archive, zip_uint64_t(index), compression, 0);
        zip_file_set_mtime(archive, zip_uint64_t(index), when, 0);
    }
    if (zip_close(archive) != 0)
        Fail("zip_close");
    // The buffer's size is found by seeking to its end, then the whole archive is read from the
    // start.
    QByteArray bytes;
    zip_source_open(target);
    zip_source_seek(target, 0, SEEK_END);
    bytes.resize(qsizetype(zip_source_tell(target)));
    zip_source_seek(target, 0, SEEK_SET);
    zip_source_read(target, bytes.data(), zip_uint64_t(bytes.size()));
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return bytes;
}

void PackageSeeds()
{
    Write("package_walk", "stored.zip", Zip(ZIP_CM_STORE));
    Write("package_walk", "deflated.zip", Zip(ZIP_CM_DEFLATE));
    // The other methods the reader may meet, where this libzip has them.
    if (zip_compression_method_supported(ZIP_CM_BZIP2, 1))
        Write("package_walk", "bzip2.zip", Zip(ZIP_CM_BZIP2));
#ifdef ZIP_CM_XZ
    // The #ifdef covers headers without the constant; the call asks whether the library in use can
    // compress with the method, not just unpack it.
    if (zip_compression_method_supported(ZIP_CM_XZ, 1))
        Write("package_walk", "xz.zip", Zip(ZIP_CM_XZ));
#endif
    // An end of central directory record alone, 4 signature bytes and 18 zeros, is a valid ZIP
    // with no entries.
    QByteArray empty("PK\x05\x06", 4);
    empty.append(18, '\0');
    Write("package_walk", "empty.zip", empty);
}

void ArchiveSeeds()
{
    const QString exe = fuzz::ScratchFolder() + QStringLiteral("/program");
    const QString source = fuzz::ScratchFolder() + QStringLiteral("/package.zip");
    QFile file(exe);
    // The literal is split because \x7f followed directly by E would be read as one longer hex
    // escape. The length is 1 + 11 = 12 bytes.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write("\x7f"
                      "ELF program",
                      12)
               != 12)
        Fail("cannot write the program");
    // Closing flushes the bytes before AddPackage opens the file by its path.
    file.close();
    QFile package(source);
    if (!package.open(QIODevice::WriteOnly | QIODevice::Truncate) || package.write("PK zelk package bytes!") != 22)
        Fail("cannot write the package");
    package.close();

    CFirmwareEmbedding(fuzz::StorePassphrase(), exe).AddPackage(source, QStringLiteral("Main"));
    // Language 0x0C09 and code page 0x04E4 form the 0C0904E4 table name that the resource_archive
    // target queries.
    VersionInfo::WriteBlock(exe, VersionInfo::BuildFileVersionBlock(QStringLiteral("1.2.3.4"), {0x0C09, 0x04E4}),
                            0x0C09);
    QFile result(exe);
    if (!result.open(QIODevice::ReadOnly))
        Fail("cannot read the program");
    Write("resource_archive", "store", result.readAll());
}

void CommandLineSeeds()
{
    // The explicit length keeps the NUL separators, where a plain C string would end at the first:
    // 6 + 1 + 22 + 1 + 10 = 40. It must follow any change to the text.
    Write("command_line", "patch", QByteArray("/Patch\0/Embed:\"C:\\fw\\a b.zip\"\0-Name:Main", 40));
    Write("command_line", "deleteold", QByteArray("/DeleteOld"));
    Write("command_line", "missing", QByteArray("-patch\0/name\0/embed:", 20));
}

QByteArray Picture(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format is passed by name because a buffer has no file extension to choose it from.
    if (!image.save(&buffer, format))
        Fail("cannot encode a picture");
    return bytes;
}

void PictureSeeds()
{
    QImage rgb(5, 3, QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            rgb.setPixel(x, y, qRgb(x * 50, y * 80, 200));
    QImage alpha(3, 4, QImage::Format_ARGB32);
    alpha.fill(qRgba(10, 200, 30, 128));
    QImage indexed = rgb.convertToFormat(QImage::Format_Indexed8);
    // The 1 x 1 GIF: Qt reads GIF but cannot write it.
    static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                        0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x21, 0xF9, 0x04,
                                        0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01,
                                        0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    // The suffix is an index into panel_picture's extension list: 0 png, 1 jpg, 2 bmp, 3 gif.
    // Options 0x15 (21) there means centred, with paddings from 21 >> 1 = 10 and 21 * 7 = 147,
    // each reduced modulo the largest padding plus one.
    const struct
    {
        const char* name;
        char suffix;
        char options;
        QByteArray file;
    } seeds[] = {
        {"rgb.png", 0, 0, Picture(rgb, "PNG")},
        {"alpha.png", 0, 0x15, Picture(alpha, "PNG")},
        {"indexed.png", 0, 1, Picture(indexed, "PNG")},
        {"rgb.jpg", 1, 0x20, Picture(rgb, "JPEG")},
        {"rgb.bmp", 2, 3, Picture(rgb, "BMP")},
        {"alpha.bmp", 2, 0, Picture(alpha, "BMP")},
        {"one.gif", 3, 0, QByteArray(reinterpret_cast<const char*>(gif), sizeof gif)},
    };
    for (const auto& s : seeds)
        Write("panel_picture", s.name, QByteArray(1, s.suffix) + QByteArray(1, s.options) + s.file);
}

} // namespace

int main(int argc, char** argv)
{
    // Wrong usage returns 2, apart from the 1 that Fail gives.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    fuzz::QuietQt();
    g_root = QString::fromLocal8Bit(argv[1]);
    DgcmSeeds();
    SimRequestSeeds();
    ChannelSeeds();
    PackageSeeds();
    ArchiveSeeds();
    CommandLineSeeds();
    PictureSeeds();
    return 0;
}
