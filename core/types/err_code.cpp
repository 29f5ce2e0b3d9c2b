#include "core/types/err_code.h"

#include <cerrno>
#include <cstring>

int32_t errno_to_crt(int e)
{
    if (e > 0 && e <= 34 && e != ENOTBLK && e != ETXTBSY)
        return e; // the classic Unix numbers agree
    switch (e) {
    case ENOTBLK: return 131; // EOTHER
    case ETXTBSY: return 139;
    case EDEADLK: return 36;
    case ENAMETOOLONG: return 38;
    case ENOLCK: return 39;
    case ENOSYS: return 40;
    case ENOTEMPTY: return 41;
    case EILSEQ: return 42;
    case EADDRINUSE: return 100;
    case EADDRNOTAVAIL: return 101;
    case EAFNOSUPPORT: return 102;
    case EALREADY: return 103;
    case EBADMSG: return 104;
    case ECANCELED: return 105;
    case ECONNABORTED: return 106;
    case ECONNREFUSED: return 107;
    case ECONNRESET: return 108;
    case EDESTADDRREQ: return 109;
    case EHOSTUNREACH: return 110;
    case EIDRM: return 111;
    case EINPROGRESS: return 112;
    case EISCONN: return 113;
    case ELOOP: return 114;
    case EMSGSIZE: return 115;
    case ENETDOWN: return 116;
    case ENETRESET: return 117;
    case ENETUNREACH: return 118;
    case ENOBUFS: return 119;
    case ENODATA: return 120;
    case ENOLINK: return 121;
    case ENOMSG: return 122;
    case ENOPROTOOPT: return 123;
    case ENOSR: return 124;
    case ENOSTR: return 125;
    case ENOTCONN: return 126;
    case ENOTRECOVERABLE: return 127;
    case ENOTSOCK: return 128;
    case EOPNOTSUPP: return 130; // ENOTSUP shares the number on Linux
    case EOVERFLOW: return 132;
    case EOWNERDEAD: return 133;
    case EPROTO: return 134;
    case EPROTONOSUPPORT: return 135;
    case EPROTOTYPE: return 136;
    case ETIME: return 137;
    case ETIMEDOUT: return 138;
    case EDQUOT: return 28; // reads as "No space left on device"
    // Linux's own numbers that a file operation meets, mapped to the nearest the numbering has.
    case ENOMEDIUM: return 6; // no disc in the drive: "Device not configured"
    case EMEDIUMTYPE: return 19; // "Operation not supported by device"
    case ESTALE: // a network file system's handle that went away
    case EREMOTEIO:
    case EUCLEAN: // a damaged file system
        return 5; // "Input/output error"
    default: return 131; // EOTHER
    }
}

err_code_t err_from_errno(int errno_value, std::string detail)
{
    if (errno_value == 0)
        return err_code_t(err_domain_errno, 5, std::move(detail));
    const int32_t crt = errno_to_crt(errno_value);
    if (crt == 131) {
        // The numbering has no place for this one: the system's own words say what it was.
        const char* words = strerrordesc_np(errno_value);
        std::string text = words ? words : "errno " + std::to_string(errno_value);
        if (!detail.empty())
            text += ": " + detail;
        detail = std::move(text);
    }
    return err_code_t(err_domain_errno, crt, std::move(detail));
}

bool err_code_t::is_failure_except_exists(const err_code_t& error)
{
    const uint32_t c = static_cast<uint32_t>(error.code);
    return c != 0 && c != 0x300000B7u && c != 0x40000011u;
}

bool err_code_t::is_transient_network_error(const err_code_t& error)
{
    if (error.is(err_domain_signing, 7))
        return true;
    if (error.code == 0 || error.domain() != err_domain_curl)
        return false;
    // libcurl's numbers, which are part of its interface; this module does not see libcurl's header.
    switch (error.value()) {
    case 5: // CURLE_COULDNT_RESOLVE_PROXY
    case 6: // CURLE_COULDNT_RESOLVE_HOST
    case 7: // CURLE_COULDNT_CONNECT
    case 18: // CURLE_PARTIAL_FILE
    case 28: // CURLE_OPERATION_TIMEDOUT
    case 52: // CURLE_GOT_NOTHING
    case 55: // CURLE_SEND_ERROR
    case 56: // CURLE_RECV_ERROR
        return true;
    default:
        return false;
    }
}

bool err_code_t::is_gateway_error(const err_code_t& error)
{
    if (error.code == 0 || error.domain() != err_domain_http)
        return false;
    const int32_t status = error.value();
    return status == 500 || status == 502 || status == 503 || status == 504;
}
