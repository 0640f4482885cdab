#include "CStoreCipher.h"

#include "common/CException.h"

#include <QBuffer>
#include <QByteArray>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#ifdef Q_OS_LINUX
#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif
#endif

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <climits>
#include <cstring>
#include <memory>

namespace {

[[noreturn]] void CipherFailure()
{
    throw CException(QStringLiteral("CStoreCipher: the AES cipher failed."));
}

// The ciphers are fetched once per process; fetching costs more than a small package.
const EVP_CIPHER* Cipher(const char* name)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher)
        CipherFailure();
    return cipher;
}

const EVP_CIPHER* AesCbc()
{
    static const EVP_CIPHER* cipher = Cipher("AES-256-CBC");
    return cipher;
}

const EVP_CIPHER* AesEcb()
{
    static const EVP_CIPHER* cipher = Cipher("AES-256-ECB");
    return cipher;
}

struct ContextDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

ContextPtr NewContext()
{
    ContextPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        CipherFailure();
    return ctx;
}

void EcbBlock(EVP_CIPHER_CTX* ecb, const std::uint8_t* in, std::uint8_t* out)
{
    int n = 0;
    if (EVP_EncryptUpdate(ecb, out, &n, in, 16) != 1 || n != 16)
        CipherFailure();
}

} // namespace

struct CStoreCipher::Contexts
{
    ContextPtr Cbc = NewContext();
    ContextPtr Ecb = NewContext();
};

std::array<std::uint8_t, 16> CStoreCipher::EncryptBlock(const std::array<std::uint8_t, 32>& key,
                                                        const std::array<std::uint8_t, 16>& block)
{
    ContextPtr ecb = NewContext();
    if (EVP_EncryptInit_ex2(ecb.get(), AesEcb(), key.data(), nullptr, nullptr) != 1)
        CipherFailure();
    EVP_CIPHER_CTX_set_padding(ecb.get(), 0);
    std::array<std::uint8_t, 16> out{};
    EcbBlock(ecb.get(), block.data(), out.data());
    return out;
}

CStoreCipher::CStoreCipher(QByteArrayView passphrase, Direction direction)
    : m_contexts(new Contexts), m_direction(direction)
{
    try {
        unsigned int keyLength = 0;
        if (EVP_Digest(passphrase.data(), static_cast<std::size_t>(passphrase.size()), m_key.data(), &keyLength,
                       EVP_sha256(), nullptr)
                != 1
            || keyLength != m_key.size())
            CipherFailure();
        if (EVP_EncryptInit_ex2(m_contexts->Ecb.get(), AesEcb(), m_key.data(), nullptr, nullptr) != 1)
            CipherFailure();
        EVP_CIPHER_CTX_set_padding(m_contexts->Ecb.get(), 0);
        const std::uint8_t zero[16] = {};
        EcbBlock(m_contexts->Ecb.get(), zero, m_chain.data());
        const int ok =
            direction == Direction::Encrypt
                ? EVP_EncryptInit_ex2(m_contexts->Cbc.get(), AesCbc(), m_key.data(), m_chain.data(), nullptr)
                : EVP_DecryptInit_ex2(m_contexts->Cbc.get(), AesCbc(), m_key.data(), m_chain.data(), nullptr);
        if (ok != 1)
            CipherFailure();
        EVP_CIPHER_CTX_set_padding(m_contexts->Cbc.get(), 0);
    } catch (...) {
        OPENSSL_cleanse(m_key.data(), m_key.size());
        OPENSSL_cleanse(m_chain.data(), m_chain.size());
        delete m_contexts;
        throw;
    }
}

CStoreCipher::~CStoreCipher()
{
    OPENSSL_cleanse(m_key.data(), m_key.size());
    OPENSSL_cleanse(m_chain.data(), m_chain.size());
    delete m_contexts; // freeing a context clears its key schedule
}

void CStoreCipher::Update(const std::uint8_t* in, std::uint8_t* out, std::size_t size)
{
    if (m_ended)
        throw CException(QStringLiteral("CStoreCipher: data after a partial block."));
    const std::size_t whole = size - size % BlockSize;
    // The next chaining value is the last whole ciphertext block: in the input when
    // decrypting, which an in-place call is about to overwrite.
    if (whole > 0 && m_direction == Direction::Decrypt)
        std::memcpy(m_chain.data(), in + whole - BlockSize, BlockSize);
    for (std::size_t done = 0; done < whole;) {
        const std::size_t step = std::min<std::size_t>(whole - done, INT_MAX - BlockSize + 1);
        int n = 0;
        const int ok =
            m_direction == Direction::Encrypt
                ? EVP_EncryptUpdate(m_contexts->Cbc.get(), out + done, &n, in + done, static_cast<int>(step))
                : EVP_DecryptUpdate(m_contexts->Cbc.get(), out + done, &n, in + done, static_cast<int>(step));
        if (ok != 1 || static_cast<std::size_t>(n) != step)
            CipherFailure();
        done += step;
    }
    if (whole > 0 && m_direction == Direction::Encrypt)
        std::memcpy(m_chain.data(), out + whole - BlockSize, BlockSize);

    const std::size_t tail = size - whole;
    if (tail > 0) {
        std::uint8_t stream[16];
        EcbBlock(m_contexts->Ecb.get(), m_chain.data(), stream);
        for (std::size_t i = 0; i < tail; ++i)
            out[whole + i] = in[whole + i] ^ stream[i];
        OPENSSL_cleanse(stream, sizeof stream);
        m_ended = true;
    }
}

namespace {

// Hints that a large output buffer be backed by huge pages: its first touch then costs
// a fraction of the page faults, which otherwise take as long as the cipher itself.
void AdviseHugePages([[maybe_unused]] char* data, [[maybe_unused]] qint64 size)
{
#ifdef Q_OS_LINUX
    constexpr std::uintptr_t Page = 4096;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + Page - 1) & ~(Page - 1);
    const std::uintptr_t end =
        (reinterpret_cast<std::uintptr_t>(data) + static_cast<std::uintptr_t>(size)) & ~(Page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

void ReadFully(QIODevice& in, char* data, qint64 size)
{
    for (qint64 got = 0; got < size;) {
        const qint64 n = in.read(data + got, size - got);
        if (n <= 0)
            throw CException(QStringLiteral("CStoreCipher: cannot read the input: ") + in.errorString());
        got += n;
    }
}

// Reads the input straight into the destination piece by piece, while a worker thread
// runs the cipher in place behind the reader: reading (with the first touch of the
// memory) and the cipher take about as long each, so overlapping them nearly halves
// the time.
void PipelinedTransform(CStoreCipher& cipher, QIODevice& in, std::uint8_t* data, qint64 total)
{
    constexpr qint64 Piece = 4 << 20;
    std::mutex mutex;
    std::condition_variable progressed;
    qint64 readUpTo = 0;
    bool stop = false;
    std::exception_ptr cipherError;

    std::thread worker([&] {
        qint64 done = 0;
        try {
            while (done < total) {
                qint64 available = 0;
                {
                    std::unique_lock lock(mutex);
                    progressed.wait(lock, [&] { return stop || readUpTo > done; });
                    if (stop)
                        return;
                    available = readUpTo;
                }
                cipher.Update(data + done, data + done, static_cast<std::size_t>(available - done));
                done = available;
            }
        } catch (...) {
            cipherError = std::current_exception();
        }
    });
    try {
        for (qint64 at = 0; at < total; at += Piece) {
            const qint64 size = std::min(Piece, total - at);
            ReadFully(in, reinterpret_cast<char*>(data + at), size);
            {
                std::lock_guard lock(mutex);
                readUpTo = at + size;
            }
            progressed.notify_one();
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        progressed.notify_one();
        worker.join();
        throw;
    }
    worker.join();
    if (cipherError)
        std::rethrow_exception(cipherError);
}

} // namespace

void CStoreCipher::Transform(QByteArrayView passphrase, Direction direction, QIODevice& in, QIODevice& out)
{
    CStoreCipher cipher(passphrase, direction);
    const qint64 total = in.size();
    if (total < 0 || !in.seek(0))
        throw CException(QStringLiteral("CStoreCipher: cannot read the input: ") + in.errorString());

    // An in-memory output is filled in place: no piece buffer and no copy.
    auto* buffer = qobject_cast<QBuffer*>(&out);
    constexpr qint64 PipelineFrom = 1 << 20; // below this a thread is not worth starting
    if (buffer && buffer->isWritable() && total >= PipelineFrom) {
        QByteArray& bytes = buffer->buffer();
        const qint64 start = buffer->pos();
        if (bytes.size() < start + total)
            bytes.resize(start + total);
        AdviseHugePages(bytes.data() + start, total);
        PipelinedTransform(cipher, in, reinterpret_cast<std::uint8_t*>(bytes.data() + start), total);
        out.seek(0);
        return;
    }

    QByteArray piece(static_cast<qsizetype>(std::min<qint64>(total, PieceSize)), Qt::Uninitialized);
    auto* bytes = reinterpret_cast<std::uint8_t*>(piece.data());
    for (qint64 done = 0; done < total;) {
        const qint64 size = std::min<qint64>(total - done, PieceSize);
        ReadFully(in, piece.data(), size);
        cipher.Update(bytes, bytes, static_cast<std::size_t>(size));
        if (out.write(piece.constData(), size) != size)
            throw CException(QStringLiteral("CStoreCipher: cannot write the output: ") + out.errorString());
        done += size;
    }
    out.seek(0);
}
