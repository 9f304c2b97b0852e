// SPDX-License-Identifier: MIT
#include "command_line.h"

namespace tokendev::emulator {

// Printed on stdout for --help and appended to stderr after an unknown option or a second state
// file; -h and the --uniq=TEXT form are accepted too, though this text does not list them.
const std::string_view kUsage =
    "Usage: token-emulator [--usbip | --listen ADDRESS[:PORT]] [--uniq TEXT] [--reply-length N]\n"
    "                      [--id VVVV:PPPP] [--short-reply N] [--stall | --no-answer]\n"
    "                      [STATE_FILE]\n"
    "\n"
    "Creates a 3689:8762 security token as a USB HID device through /dev/uhid (or, with\n"
    "--usbip, on the USB/IP virtual host controller; with --listen, exported to USB/IP\n"
    "clients over TCP) and answers its feature reports until it receives SIGTERM, SIGINT or\n"
    "SIGHUP.\n"
    "\n"
    "  STATE_FILE        the token's state file, created with the defaults when missing, owned\n"
    "                    by this emulator for its whole run and kept up to date after every\n"
    "                    command; without one the token starts from the defaults and lives in\n"
    "                    memory only\n"
    "  --uniq TEXT       the device's serial number (HID_UNIQ), to tell several tokens apart\n"
    "  --reply-length N  make the reply report (number 1) N bytes long, report number included\n"
    "                    (2 up to the token's report length, which the command report keeps)\n"
    "  --id VVVV:PPPP    present other USB vendor and product numbers (4 hexadecimal digits\n"
    "                    each), a HID device that programs must not take for a token\n"
    "  --usbip           attach the token as a full-speed USB device to vhci_hcd (needs root\n"
    "                    and the vhci-hcd module); it is detached again when the emulator ends\n"
    "  --listen ADDRESS[:PORT]\n"
    "                    serve the token as a USB/IP server (as usbipd does) on ADDRESS, port\n"
    "                    3240 unless given ([ADDRESS] for IPv6); a client attaches it with\n"
    "                    'usbip attach -r ADDRESS -b 1-1', one client at a time. No root\n"
    "                    needed; USB/IP has no authentication or encryption\n"
    "  --short-reply N   answer every fetch of a reply with only its first N bytes (0 up to the\n"
    "                    reply report's length)\n"
    "  --stall           fail every fetch of a reply (a STALL with --usbip, an error through\n"
    "                    uhid); commands are still carried out\n"
    "  --no-answer       never answer a fetch of a reply: the kernel gives up after its timeout\n"
    "  --help            show this text\n";

namespace {

// Every usage error starts with this prefix, so it reads like the emulator's other messages on
// stderr.
constexpr std::string_view kPrefix = "token-emulator: ";

// A usage error exits with code 2 and prints nothing on stdout; stderr gets the message on one
// line, e.g. "token-emulator: --id needs a value\n".
Exit Usage(std::string message) {
    return Exit{kExitUsage, "", std::string(kPrefix) + message + "\n"};
}

// A usage error followed by the usage text.
Exit UsageWithHelp(std::string message) {
    // The usage text follows the message's own newline, so the error stays on its own line above
    // the text.
    Exit exit = Usage(std::move(message));
    exit.err += kUsage;
    return exit;
}

// A decimal number of at most 4 digits; nullopt for anything else.
std::optional<int> ParseLength(std::string_view text) {
    // At most 4 digits keeps the value at or below 9999, so the int cannot overflow. A sign, a
    // space or an empty value is refused, and leading zeros pass ("0042" is 42).
    if (text.empty() || text.size() > 4)
        return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Each digit shifts the value one decimal place, e.g. "128" gives 1, then 12, then 128.
        value = value * 10 + (c - '0');
    }
    return value;
}

// "VVVV:PPPP", exactly four hexadecimal digits each; false for anything else.
bool ParseUsbId(std::string_view text, std::uint16_t& vendor, std::uint16_t& product) {
    // A fixed length of 9 with the colon at index 4 leaves exactly four characters on each side,
    // so no further length check is needed.
    if (text.size() != 9 || text[4] != ':')
        return false;
    const auto hex = [](std::string_view digits, std::uint16_t& out) {
        unsigned value = 0;
        for (const char c : digits) {
            // Either case is accepted, e.g. "1A2b:00ff" gives vendor 0x1A2B and product 0x00FF.
            const int digit = (c >= '0' && c <= '9')   ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        // Four hex digits reach at most 0xFFFF, so the cast loses nothing. The output is written
        // only once all four digits have passed.
        out = static_cast<std::uint16_t>(value);
        return true;
    };
    // The vendor is already written when the product fails; the caller then ends with a usage
    // error, so that partial write is never used.
    return hex(text.substr(0, 4), vendor) && hex(text.substr(5, 4), product);
}

}  // namespace

// Arguments are taken left to right: a repeated option overwrites the earlier one, and the first
// error ends the parse at once, so "--bogus --help" reports the unknown option rather than showing
// help.
std::variant<Options, Exit> ParseCommandLine(std::span<const std::string_view> args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Help wins over everything after it, even an argument that would be an error, but not
        // over an error before it.
        if (arg == "--help" || arg == "-h")
            return Exit{0, std::string(kUsage), ""};
        if (arg == "--usbip") {
            options.usbip = true;
        } else if (arg == "--stall") {
            options.faults.stall = true;
        } else if (arg == "--no-answer") {
            options.faults.noAnswer = true;
        } else if (arg == "--uniq" || arg == "--reply-length" || arg == "--short-reply" ||
                   arg == "--id" || arg == "--listen") {
            // The next argument is always taken as the value, even when it starts with "-", so
            // "--uniq --usbip" sets uniq to "--usbip".
            if (i + 1 == args.size())
                return Usage(std::string(arg) + " needs a value");
            const std::string_view value = args[++i];
            if (arg == "--uniq") {
                options.uniq = std::string(value);
            } else if (arg == "--listen") {
                options.listen = ParseListenAddress(value);
                if (!options.listen) {
                    return Usage(
                        "--listen needs ADDRESS[:PORT] (an IPv6 address in brackets), not " +
                        std::string(value));
                }
            } else if (arg == "--id") {
                if (!ParseUsbId(value, options.vendor, options.product))
                    return Usage("--id needs VVVV:PPPP in hexadecimal, not " + std::string(value));
            } else {
                const auto length = ParseLength(value);
                if (!length)
                    return Usage(std::string(arg) + " needs a number, not " + std::string(value));
                (arg == "--reply-length" ? options.replyLength : options.faults.shortReply) =
                    length;
            }
        } else if (arg.starts_with("--uniq=")) {
            // Only --uniq has an "=" form; "--id=..." or "--listen=..." falls through to the
            // unknown-option error below.
            options.uniq = std::string(arg.substr(7));
        } else if (arg.starts_with("-") && arg != "-") {
            return UsageWithHelp("unknown option " + std::string(arg));
        } else if (options.stateFile) {
            return UsageWithHelp("more than one state file");
        } else {
            options.stateFile = std::string(arg);
        }
    }
    // These conflicts are checked after the whole loop, so the order of the two options does not
    // matter.
    if (options.usbip && options.listen)
        return Usage("--usbip and --listen exclude each other");
    if (options.faults.stall && options.faults.noAnswer)
        return Usage("--stall and --no-answer exclude each other");
    return options;
}

// Without --reply-length the reply is as long as the command report. For example, with
// reportLength 64, "--reply-length 65" gives "--reply-length 65 is outside 2..64".
std::variant<int, Exit> ReplyLengthFor(const Options& options, int reportLength) {
    const int replyLength = options.replyLength.value_or(reportLength);
    if (replyLength < 2 || replyLength > reportLength) {
        return Usage("--reply-length " + std::to_string(replyLength) + " is outside 2.." +
                     std::to_string(reportLength) + " (the report length)");
    }
    // The reply length is resolved first, so --short-reply is bounded by it. No lower bound is
    // needed, because ParseLength never yields a negative number, and 0 is allowed.
    if (options.faults.shortReply && *options.faults.shortReply > replyLength) {
        return Usage("--short-reply " + std::to_string(*options.faults.shortReply) +
                     " is outside 0.." + std::to_string(replyLength) + " (the reply length)");
    }
    return replyLength;
}

}  // namespace tokendev::emulator
