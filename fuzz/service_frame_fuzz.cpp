// The service link's readers of outside bytes: the frame assembler fed in arbitrary pieces,
// the status check, base64 decoding, decryption, and the handshake reply reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "servicelink/aes_encryption_v1_0.h"
#include "servicelink/brax_connection_exception.h"
#include "servicelink/brax_handshake.h"
#include "servicelink/service_frame.h"

// The first byte picks the reader (its value modulo 4) and, for the frame case, seeds the read
// size; only the remaining bytes are fed in.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            // Cut the bytes into reads whose sizes come from the input itself.
            CV::ServiceFrameAssembler assembler;
            std::string_view rest = input;
            // The first read is 1 to 64 bytes; later reads follow step*3%97+1, so data[0]=0 gives
            // 1, 4, 13, 40, 24 bytes.
            std::size_t step = 1 + (data[0] >> 2);
            // Feeding stops at the first complete frame, so any bytes left after it are never
            // read.
            while (!rest.empty() && !assembler.complete()) {
                const std::size_t n = std::min(step, rest.size());
                assembler.feed(rest.substr(0, n));
                rest.remove_prefix(n);
                step = step * 3 % 97 + 1;
            }
            if (assembler.complete()) {
                // The assembled payload may never exceed the length its own header declared.
                if (assembler.payload().size() > assembler.frame().payloadLength)
                    __builtin_trap();
                CV::BraxConnectionException::codeForStatus(assembler.frame().status);
            }
            break;
        }
        case 1: {
            const std::string decoded = CV::base64Decode(input);
            // Only a non-empty decode is checked; encoding it and decoding again must give back
            // the same bytes.
            if (!decoded.empty() && CV::base64Decode(CV::base64Encode(decoded)) != decoded) {
                __builtin_trap();
            }
            break;
        }
        case 2: {
            // Key and IV are fixed, so only the base64-decoded ciphertext varies.
            const std::string key(32, 'k'), iv(16, 'i');
            auto plain = CV::AESEncryption_v1_0::aesCrypt(CV::eAesDirection::decrypt,
                                                          CV::base64Decode(input), key, iv);
            (void)plain;
            break;
        }
        default: {
            CV::BraxHandshakeResult result;
            try {
                CV::readHandshakeReply(std::string(input), result);
            } catch (const std::runtime_error&) {
            }
            break;
        }
    }
    return 0;
}
