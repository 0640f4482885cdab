#include "CStoreCipher.h"

#include "common/CException.h"

#include <QByteArray>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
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
                       EVP_sha256(), nullptr) != 1
            || keyLength != m_key.size())
            CipherFailure();
        if (EVP_EncryptInit_ex2(m_contexts->Ecb.get(), AesEcb(), m_key.data(), nullptr, nullptr) != 1)
            CipherFailure();
        EVP_CIPHER_CTX_set_padding(m_contexts->Ecb.get(), 0);
        const std::uint8_t zero[16] = {};
        EcbBlock(m_contexts->Ecb.get(), zero, m_chain.data());
        const int ok = direction == Direction::Encrypt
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
        const int ok = m_direction == Direction::Encrypt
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

void CStoreCipher::Transform(QByteArrayView passphrase, Direction direction, QIODevice& in, QIODevice& out)
{
    CStoreCipher cipher(passphrase, direction);
    const qint64 total = in.size();
    if (total < 0 || !in.seek(0))
        throw CException(QStringLiteral("CStoreCipher: cannot read the input: ") + in.errorString());
    QByteArray piece(static_cast<qsizetype>(std::min<qint64>(total, PieceSize)), Qt::Uninitialized);
    auto* bytes = reinterpret_cast<std::uint8_t*>(piece.data());
    for (qint64 done = 0; done < total;) {
        const qint64 size = std::min<qint64>(total - done, PieceSize);
        for (qint64 got = 0; got < size;) {
            const qint64 n = in.read(piece.data() + got, size - got);
            if (n <= 0)
                throw CException(QStringLiteral("CStoreCipher: cannot read the input: ") + in.errorString());
            got += n;
        }
        cipher.Update(bytes, bytes, static_cast<std::size_t>(size));
        if (out.write(piece.constData(), size) != size)
            throw CException(QStringLiteral("CStoreCipher: cannot write the output: ") + out.errorString());
        done += size;
    }
    out.seek(0);
}
