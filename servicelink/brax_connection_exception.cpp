/*
 * Formats the exception's what() text once, at construction, and maps reply statuses to category
 * codes; code 11, status 404 and message "Not here" give "[11]: (404) Not here".
 */
#include "servicelink/brax_connection_exception.h"

namespace CV {

BraxConnectionException::BraxConnectionException(std::uint32_t code, std::string message,
                                                 std::uint16_t status)
    : code_(code),
      message_(std::move(message)),
      what_("[" + std::to_string(code_) + "]: (" + std::to_string(status) + ") " + message_),
      status_(status) {}

std::uint32_t BraxConnectionException::codeForStatus(std::uint16_t status) {
    switch (status) {
        case 400:
            return kBadRequest;
        case 401:
        case 403:
            return kAuthorization;
        case 404:
            return kNotFound;
        // 408 is reported with the code of a local read failure.
        case 408:
            return kRead;
        case 500:
            return kServerError;
        case 501:
            return kNotImplemented;
        case 503:
            return kUnavailable;
        default:
            return 0;
    }
}

}  // namespace CV
