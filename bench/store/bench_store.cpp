// Decrypting a 64 MiB embedded package through GetFirmwareStream, side by side with
// OpenSSL's raw AES-256-CBC decryption of the same bytes in memory: into a buffer
// already allocated and touched (the cipher's own speed, the goal's baseline), and
// into a new buffer (which pays the first touch of its memory, as the store must).
// GetFirmwareStream overlaps reading with the cipher on two threads, so its figure
// drops when other processes hold the cores. Peak memory is the rise of the peak
// resident set (VmHWM) in a child process per measurement.
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CResourceArchive.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// 67108864 bytes: a multiple of 8, which the fill loop in main needs, and of the 16-byte AES
// block, which decrypting without padding needs. It also fits the int length that
// EVP_DecryptUpdate takes.
constexpr qsizetype PackageSize = 64 << 20;
const QString PackageName = QStringLiteral("Bench Package 64M.zip");

// Cycles through 15 characters: 400 = 26 * 15 + 10, so the last, partial cycle ends in
// "bench01234".
QByteArray BenchPassphrase()
{
    QByteArray p;
    for (int i = 0; i < 400; ++i)
        p.append("bench0123456789"[i % 15]);
    return p;
}

// A line such as "VmHWM:   123456 kB" loses its 6-character label and its unit and gives 123456.
// -1 means the figure could not be read.
long PeakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Runs the operation in a child process and returns the rise of its peak RSS in KiB.
long PeakRiseInChild(const std::function<void()>& operation)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        // Read inside the child, so the pages inherited from the parent are subtracted from the
        // result.
        const long before = PeakRssKiB();
        operation();
        const long rise = PeakRssKiB() - before;
        // The few bytes of a long fit in the pipe's buffer, so the child can finish before the
        // parent reads.
        if (write(pipeFds[1], &rise, sizeof rise) != sizeof rise)
            _exit(1);
        // Leaves without returning: otherwise the child would carry on with main and delete the
        // temporary folder the parent still uses.
        _exit(0);
    }
    // With the parent's write end closed, a child that exits without reporting gives end of file,
    // and the read below yields -1 instead of blocking forever.
    close(pipeFds[1]);
    long rise = -1;
    if (read(pipeFds[0], &rise, sizeof rise) != sizeof rise)
        rise = -1;
    close(pipeFds[0]);
    waitpid(pid, nullptr, 0);
    return rise;
}

QByteArray Sha(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// The size of in must be a multiple of 16, and out must already hold at least that many bytes;
// nothing here resizes it.
void RawDecrypt(const QByteArray& passphrase, const QByteArray& in, QByteArray& out)
{
    // The same key and chaining value as the store: K = SHA-256(passphrase), IV = AES(K, 0).
    const QByteArray key = Sha(passphrase);
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    unsigned char iv[16] = {};
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, k, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // Encrypts in place: iv goes in as the zero block and comes out as the chaining value for the
    // CBC pass.
    EVP_EncryptUpdate(ctx, iv, &n, iv, 16);
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, iv);
    // With padding on, the update would hold back the last block for a final call, which is not
    // made here.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(in.constData()), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
}

// Whatever the operation allocates and frees within its own body counts towards the time.
double Seconds(const std::function<void()>& operation)
{
    const auto start = std::chrono::steady_clock::now();
    operation();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so the caller's order survives the sort. Nine values give index 4, the true
// middle; an empty vector is not allowed.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    QTemporaryDir dir;
    const QString exe = dir.filePath(QStringLiteral("loader"));
    const QString packageFile = dir.filePath(QStringLiteral("package.zip"));
    const QByteArray passphrase = BenchPassphrase();
    QByteArray plainSha;
    {
        // The inner scope frees these 64 MiB before any child is forked; only the hash outlives
        // it. It also closes both files before the store opens them.
        QByteArray plain(PackageSize, Qt::Uninitialized);
        // The fixed seed gives the same package on every run.
        std::mt19937_64 random(1);
        for (qsizetype i = 0; i < plain.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(plain.data() + i, &v, 8);
        }
        plainSha = Sha(plain);
        QFile f(packageFile);
        if (!f.open(QIODevice::WriteOnly) || f.write(plain) != plain.size())
            return 1;
        QFile program(exe);
        if (!program.open(QIODevice::WriteOnly) || program.write("program") != 7)
            return 1;
    }
    CFirmwareEmbedding store(passphrase, exe);
    store.AddPackage(packageFile, PackageName);
    QFile::remove(packageFile);

    // Memory first, while this process is small: every child starts from its size.
    const long oursRise = PeakRiseInChild([&] {
        const auto stream = store.GetFirmwareStream(PackageName);
        // A wrong result exits before the rise is written, so the parent records -1.
        if (Sha(stream->data()) != plainSha)
            _exit(2);
    });
    const CResourceArchive archive = CResourceArchive::Read(exe);
    const ResourceEntry* entry = archive.Find(ResourceType::RawData, QStringLiteral("FW") + PackageName);
    if (!entry)
        return 1;
    // Ciphertext and plaintext are both held here, so about 2 * 65536 KiB is expected, a ratio
    // near 2.00.
    const long rawRise = PeakRiseInChild([&] {
        const QByteArray cipher = archive.ReadEntry(*entry);
        QByteArray out(cipher.size(), Qt::Uninitialized);
        RawDecrypt(passphrase, cipher, out);
    });

    // Read again in the parent only after both children have run, so that these buffers do not
    // enlarge their starting size.
    const QByteArray cipher = archive.ReadEntry(*entry);
    // Filling with zeros touches every page now, which keeps page faults out of the timed runs
    // that reuse this buffer.
    QByteArray rawOut(cipher.size(), '\0');
    RawDecrypt(passphrase, cipher, rawOut);
    // Shows that the key and IV derived in RawDecrypt match the store's, so both sides decrypt the
    // same data to the same result.
    if (Sha(rawOut) != plainSha) {
        std::fprintf(stderr, "raw decryption differs from the package\n");
        return 1;
    }
    std::vector<double> ours, raw, rawFresh;
    // The three measurements take turns within each round, so a change in machine load affects
    // them all alike.
    for (int round = 0; round < 9; ++round) {
        // The returned stream is dropped inside the timed call, so its release is included.
        ours.push_back(Seconds([&] { store.GetFirmwareStream(PackageName); }));
        raw.push_back(Seconds([&] { RawDecrypt(passphrase, cipher, rawOut); }));
        rawFresh.push_back(Seconds([&] {
            // Left uninitialized so that the decryption itself makes the first touch of the pages.
            QByteArray fresh(cipher.size(), Qt::Uninitialized);
            RawDecrypt(passphrase, cipher, fresh);
        }));
    }
    const double mib = static_cast<double>(PackageSize) / (1 << 20);
    // Divides by the median time: 64 MiB in 0.05 s gives 1280 MiB/s. The next lambda does the same
    // with the shortest time.
    auto rate = [mib](const std::vector<double>& times) { return mib / Median(times); };
    auto best = [mib](const std::vector<double>& times) { return mib / *std::min_element(times.begin(), times.end()); };
    // 65536 KiB, the unit of the VmHWM figures, so a rise of 131072 prints as 2.00.
    const double packageKiB = static_cast<double>(PackageSize) / 1024;
    double load[1] = {0};
    // Fetches only the one-minute average; the 0 set above stays if the call fails.
    getloadavg(load, 1);

    std::printf("package: %.0f MiB; %zu alternating rounds; load average %.2f on %ld cores\n\n", mib, ours.size(),
                load[0], sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-48s %12s %10s %22s\n", "measurement", "median MiB/s", "best MiB/s", "peak RSS rise / size");
    std::printf("%-48s %12.0f %10.0f %22.2f\n", "GetFirmwareStream (file -> decrypted stream)", rate(ours), best(ours),
                oursRise / packageKiB);
    std::printf("%-48s %12.0f %10.0f %22.2f\n", "OpenSSL AES-256-CBC decrypt (buffer reused)", rate(raw), best(raw),
                rawRise / packageKiB);
    // The last column stays empty because no child measured memory for this variant.
    std::printf("%-48s %12.0f %10.0f %22s\n", "OpenSSL AES-256-CBC decrypt (new buffer)", rate(rawFresh),
                best(rawFresh), "");
    // Goals are only printed: missing one does not change the exit status.
    std::printf(
        "\nthroughput ratio GetFirmwareStream / OpenSSL (buffer reused): median %.2f, best %.2f (goal >= 0.80)\n",
        rate(ours) / rate(raw), best(ours) / best(raw));
    std::printf("throughput ratio GetFirmwareStream / OpenSSL (new buffer):    median %.2f\n",
                rate(ours) / rate(rawFresh));
    std::printf("peak memory of GetFirmwareStream: %.2f x package (goal <= 2.50)\n", oursRise / packageKiB);
    return 0;
}
