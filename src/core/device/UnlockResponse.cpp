#include "device/UnlockResponse.h"

#include "common/CException.h"
#include "device/CConversions.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

std::array<std::uint8_t, 32> Sha256(const void* bytes, std::size_t count)
{
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes, count, digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size())
        throw CException(QStringLiteral("Sha256: digest failed."));
    return digest;
}

QString UnlockResponse(const std::uint8_t* secret, std::size_t secretSize, const QString& salt)
{
    // A salt that is not 8 hex digits would leave salt bytes undefined: refuse it.
    std::uint8_t saltBytes[4];
    bool ok = salt.size() == 8;
    for (int i = 0; ok && i < 4; ++i) {
        const int hi = CConversions::HexDigitValue(salt[2 * i]);
        const int lo = CConversions::HexDigitValue(salt[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        saltBytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    if (!ok)
        throw CException(QStringLiteral("CZelk::Unlock: Salt has wrong length."), ErrorKind::UnlockFailed);

    std::vector<std::uint8_t> input(secretSize + 4);
    std::memcpy(input.data(), secret, secretSize);
    std::memcpy(input.data() + secretSize, saltBytes, 4);
    auto digest = Sha256(input.data(), input.size());
    OPENSSL_cleanse(input.data(), input.size());
    return CConversions::BytesToHexText(digest.data(), digest.size());
}
