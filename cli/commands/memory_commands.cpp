// SPDX-License-Identifier: MIT
// `read` and `write`: the token's user memory through the byte commands (default), the block
// commands (--block) or the block commands with byte fallback (--range, --text).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "../arguments.h"
#include "../exit_codes.h"
#include "../interrupted_result.h"
#include "../interruption.h"
#include "../progress.h"
#include "../report_trace.h"
#include "../secrets.h"
#include "../token_selection.h"
#include "../wait_notice.h"
#include "commands.h"

namespace tokenctl {
namespace {

#if defined(_WIN32)
// Windows descriptors are not inherited unless asked; binary mode keeps bytes as they are.
constexpr int kOpenFlags = O_BINARY;
constexpr int kOutputFlags = O_BINARY;
#else
constexpr int kOpenFlags = O_CLOEXEC;
constexpr int kOutputFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
#endif

// The user area's last address; WriteBytes writes every byte before the first it refuses.
constexpr long kLastUserAddress = 495;

// Raw bytes on a standard stream: the Windows C runtime would turn \n into \r\n (and back).
void BinaryMode(int fd) {
#if defined(_WIN32)
    _setmode(fd, O_BINARY);
#else
    (void)fd;
#endif
}

// Data files and standard input are read up to this size; the user area is far smaller, so the
// library still judges every length that could fit.
constexpr std::size_t kMaxInput = 64 * 1024;
constexpr long kMaxLength = 32767;  // the library's lengths are signed 16-bit

struct ReadOptions {
    std::string address;
    std::string length;
    bool block = false;
    bool range = false;
    std::optional<std::string> out;
};

struct WriteOptions {
    std::string address;
    std::vector<std::string> hex;
    std::optional<std::string> in;
    bool block = false;
    bool text = false;
};

std::string Count(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::string AddressText(long address) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld (0x%lx)", address,
                  static_cast<unsigned long>(address) & 0xFFFFUL);
    return text;
}

void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& name) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw CliError(ExitCode::kIoFailure, name + ": " + std::strerror(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void WriteOutput(const std::string& target, std::span<const std::uint8_t> bytes) {
    if (target == "-") {
        std::fflush(stdout);
        BinaryMode(STDOUT_FILENO);
        WriteAll(STDOUT_FILENO, bytes, "standard output");
        return;
    }
    // A new file is the user's alone: what a token holds may well be a secret. A symlink is
    // refused (it could send the bytes over a file someone else chose), and an existing file is
    // emptied only once it is known to be a regular one.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | kOutputFlags, 0600);
    if (fd < 0) {
        const int error = errno;
#if !defined(_WIN32)
        if (error == ELOOP) {
            throw CliError(ExitCode::kIoFailure,
                           target + " is a symbolic link; name the file itself");
        }
#endif
        throw CliError(ExitCode::kIoFailure, target + ": " + std::strerror(error));
    }
    try {
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            throw CliError(ExitCode::kIoFailure, target + ": " + std::strerror(errno));
        }
        if (S_ISREG(info.st_mode) && info.st_size > 0 && ::ftruncate(fd, 0) != 0) {
            throw CliError(ExitCode::kIoFailure, target + ": " + std::strerror(errno));
        }
        WriteAll(fd, bytes, target);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) {
        throw CliError(ExitCode::kIoFailure, target + ": " + std::strerror(errno));
    }
}

std::vector<std::uint8_t> ReadInput(const std::string& source) {
    // A pipe or FIFO may keep the program waiting for its writer (from the open on): that is no
    // wait for the token.
    const NotWaitingForToken input;
    const bool fromStdin = source == "-";
    if (fromStdin)
        BinaryMode(STDIN_FILENO);
    const int fd = fromStdin ? STDIN_FILENO : ::open(source.c_str(), O_RDONLY | kOpenFlags);
    const std::string name = fromStdin ? std::string("standard input") : source;
    if (fd < 0) {
        throw CliError(ExitCode::kIoFailure, name + ": " + std::strerror(errno));
    }
    std::vector<std::uint8_t> data;
    std::array<std::uint8_t, 4096> chunk{};
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        data.insert(data.end(), chunk.begin(), chunk.begin() + n);
        if (data.size() > kMaxInput) {
            break;
        }
    }
    if (!fromStdin) {
        ::close(fd);
    }
    if (error != 0) {
        throw CliError(ExitCode::kIoFailure, name + ": " + std::strerror(error));
    }
    if (data.size() > kMaxInput) {
        throw CliError(ExitCode::kOutOfBounds, name + ": more than " + std::to_string(kMaxInput) +
                                                   " bytes; the user area holds 496");
    }
    return data;
}

// " reaches" or " reach", as the count before it asks.
std::string Reach(std::size_t n) {
    return n == 1 ? " reaches" : " reach";
}

// The byte commands lock per byte, so a byte-wise run in pieces sends exactly what one call
// would; between two pieces a signal stops the run with what it did so far.
constexpr long kBytesPerStopPoint = 16;

// A read's or a write's run: the library call that made it, what the result's "via" calls it,
// its status and how far it came.
struct MemoryRun {
    const char* operation = "";
    const char* via = "";
    StatusCode status = StatusOk;
    long done = 0;  // bytes read or written when the run ended well or was stopped by a signal
};

// The byte-wise run of length bytes: piece(offset, count) moves each piece, until one fails or a
// signal came.
template <typename Piece>
void RunInPieces(MemoryRun& run, long length, Piece piece) {
    for (; run.done < length && PendingSignal() == 0; run.done += kBytesPerStopPoint) {
        run.status = piece(run.done, std::min(kBytesPerStopPoint, length - run.done));
        if (run.status != StatusOk) {
            return;
        }
    }
    run.done = std::min(run.done, length);
}

// "interrupted by SIGINT after 16 of 64 bytes".
std::string InterruptedAfter(int signal, long done, long length) {
    return "interrupted by " + SignalName(signal) + " after " + std::to_string(done) + " of " +
           Count(static_cast<std::size_t>(length));
}

// A run that a signal stopped: under --json the interrupted document with fields, else
// "tokenctl: <command>: " message and note on standard error; the program then exits with
// 128 + the signal's number.
int ReportInterrupted(const Context& context, const char* command, int signal,
                      const std::string& message, const std::string& note, const Json& fields) {
    if (context.options.json) {
        *context.out << DumpJson(InterruptedDocument(signal, message, fields)) << '\n';
    } else {
        std::cerr << "tokenctl: " << command << ": " << message << note << '\n';
    }
    context.out->flush();
    return ExitForSignal(signal);
}

MemoryRun ReadMemory(const ReadOptions& options, std::vector<std::uint8_t>& buffer, long address,
                     long length, const Password& password, const char* path) {
    // A block or range read is one library call, which no signal stops.
    const auto a16 = static_cast<std::int16_t>(address);
    if (options.block) {
        return {"ReadBlock", "block",
                ReadBlock(buffer.data(), a16, static_cast<std::int16_t>(length), password.first(),
                          password.second(), path),
                length};
    }
    if (options.range) {
        return {"ReadRange", "range",
                ReadRange(buffer.data(), a16, static_cast<std::int32_t>(length), password.first(),
                          password.second(), path),
                length};
    }
    MemoryRun run{"ReadBytes", "bytes"};
    RunInPieces(run, length, [&](long offset, long piece) {
        return ReadBytes(buffer.data() + offset, static_cast<std::int16_t>(address + offset),
                         static_cast<std::int16_t>(piece), password.first(), password.second(),
                         path);
    });
    return run;
}

// How many bytes a failed read holds, as the library returned them: ReadBytes every byte before
// the one that failed; ReadBlock every chunk before the one that failed; ReadRange, whose result
// is that of its byte-wise run, the bytes that run read (never what its block phase left). The
// trace counts the replies that carried them.
long BytesHeld(const Context& context, const ReadOptions& options, long length) {
    if (context.tracer == nullptr) {
        return 0;
    }
    const ReportCounts counts = context.tracer->counts();
    const long held = options.block ? counts.bytesReadByBlock : counts.bytesReadByByte;
    return std::clamp(held, 0L, length);
}

// A read that failed part-way: the bytes read before the failure are shown, and the error names
// the address that failed.
[[noreturn]] void ReportPartialRead(const Context& context, const ReadOptions& options,
                                    const MemoryRun& run, long address, long length,
                                    std::vector<std::uint8_t>& buffer, const std::string& path) {
    const long held = BytesHeld(context, options, length);
    const CliError base = StatusError(run.operation, run.status);
    if (held == 0) {
        throw base;
    }
    const std::span<const std::uint8_t> read(buffer.data(), static_cast<std::size_t>(held));
    const long failed = address + held;
    // "ReadBytes at address 3 (0x3): StatusReceiveFailed (-94): ...".
    const std::string what = base.what();
    const std::string operation = run.operation;
    std::string message = operation + " at address " + AddressText(failed) +
                          what.substr(std::min(what.size(), operation.size())) + "; the " +
                          Count(static_cast<std::size_t>(held)) + " before it";
    const bool one = held == 1;
    if (context.options.json) {
        message += (one ? " is" : " are") + std::string(" in \"data\"");
    } else if (options.out) {
        message += (one ? " was" : " were") + std::string(" read; ") +
                   (*options.out == "-" ? std::string("nothing went to standard output")
                                        : *options.out + " was not written");
    } else {
        message += one ? " is shown above" : " are shown above";
        *context.out << HexDump(read, address);
        context.out->flush();
    }
    throw PartialResultError(CliError(base.code(), message, run.status),
                             {{"path", path},
                              {"address", address},
                              {"length", length},
                              {"via", run.via},
                              {"data", HexString(read)},
                              {"failedAddress", failed}});
}

// A read that a signal stopped: what was read is shown (a file is not written), and the program
// then exits with 128 + the signal's number.
int ReportInterruptedRead(const Context& context, const ReadOptions& options, const MemoryRun& run,
                          int signal, long address, long length, std::span<const std::uint8_t> read,
                          const std::string& path) {
    std::string note;
    if (!context.options.json && options.out) {
        note = *options.out == "-" ? std::string("; nothing went to standard output")
                                   : "; " + *options.out + " was not written";
    } else if (!context.options.json) {
        *context.out << HexDump(read, address);
        note = read.empty() ? "" : " (shown above)";
    }
    return ReportInterrupted(context, "read", signal, InterruptedAfter(signal, run.done, length),
                             note,
                             {{"path", path},
                              {"address", address},
                              {"length", length},
                              {"via", run.via},
                              {"data", HexString(read)}});
}

int RunRead(const Context& context, const ReadOptions& options) {
    const long address = ParseInteger(options.address, -32768, 32767, "address");
    const long length = ParseInteger(options.length, 0, kMaxLength, "length");
    if (options.out && *options.out == "-" && context.options.json) {
        throw CliError(ExitCode::kUsage, "--out - and --json both want standard output");
    }
    if (!options.block && !options.range && address >= 0 && length > 0 &&
        address + length - 1 > kLastUserAddress) {
        // Byte by byte the library would read up to 495, sending every command, and only then
        // fail; refuse the whole run first, as the block commands do.
        throw CliError(ExitCode::kOutOfBounds,
                       Count(static_cast<std::size_t>(length)) + " at " + AddressText(address) +
                           Reach(static_cast<std::size_t>(length)) +
                           " past the user area's last readable address 495; nothing was read",
                       StatusBadAddress);
    }
    const SelectedDevice device = SelectDevice(context.options);
    const Password password =
        ObtainPassword({"password", kPasswordVariable, context.options.passwordFile});

    // ReadRange needs at least 4 bytes of room whatever the length.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max(length, 4L)), 0);
    if (context.tracer != nullptr) {
        context.tracer->ResetCounts();
    }
    // From here a signal stops the read, which then reports what it read.
    const StopPoints stops;
    MemoryRun run;
    {
        const ByteProgress progress(context, length);
        run = ReadMemory(options, buffer, address, length, password, device.path.c_str());
    }
    if (run.status != StatusOk) {
        ReportPartialRead(context, options, run, address, length, buffer, device.path);
    }
    if (const int signal = PendingSignal(); signal != 0) {
        return ReportInterruptedRead(
            context, options, run, signal, address, length,
            std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(run.done)),
            device.path);
    }
    buffer.resize(static_cast<std::size_t>(length));

    Json doc = {{"ok", true},
                {"path", device.path},
                {"address", address},
                {"length", length},
                {"via", run.via}};
    if (options.out) {
        WriteOutput(*options.out, buffer);
        if (*options.out == "-") {
            return 0;
        }
        doc["file"] = *options.out;
        context.Emit(doc, "read " + Count(static_cast<std::size_t>(length)) + " at " +
                              AddressText(address) + " into " + *options.out + "\n");
        return 0;
    }
    doc["data"] = HexString(buffer);
    context.Emit(doc, HexDump(buffer, address));
    return 0;
}

MemoryRun WriteMemory(const WriteOptions& options, const std::vector<std::uint8_t>& data,
                      long address, const Password& password, const char* path) {
    // A block or text write is one library call, which no signal stops.
    const auto a16 = static_cast<std::int16_t>(address);
    const auto length = static_cast<long>(data.size());
    if (options.block) {
        return {"WriteBlock", "block",
                WriteBlock(data.data(), a16, static_cast<std::int16_t>(length), password.first(),
                           password.second(), path),
                length};
    }
    if (options.text) {
        const std::string text(data.begin(), data.end());
        return {"WriteText", "text",
                WriteText(text.c_str(), a16, password.first(), password.second(), path), length};
    }
    MemoryRun run{"WriteBytes", "bytes"};
    RunInPieces(run, length, [&](long offset, long piece) {
        return WriteBytes(data.data() + offset, static_cast<std::int16_t>(address + offset),
                          static_cast<std::int16_t>(piece), password.first(), password.second(),
                          path);
    });
    return run;
}

int RunWrite(const Context& context, const WriteOptions& options) {
    const long address = ParseInteger(options.address, -32768, 32767, "address");
    if (options.in && !options.hex.empty()) {
        throw CliError(ExitCode::kUsage, "give the data either as hex or with --in, not both");
    }
    if (!options.in && options.hex.empty()) {
        throw CliError(ExitCode::kUsage, "no data: give hex bytes or --in FILE (- for stdin)");
    }
    std::vector<std::uint8_t> data;
    if (options.in) {
        data = ReadInput(*options.in);
    } else {
        std::string joined;
        for (const auto& piece : options.hex) {
            joined += piece;
            joined += ' ';
        }
        data = ParseHexBytes(joined);
    }
    if (data.empty()) {
        throw CliError(ExitCode::kUsage, "no data to write");
    }
    if (options.text && std::find(data.begin(), data.end(), 0) != data.end()) {
        // WriteText stores up to the first NUL; the rest would silently be dropped.
        throw CliError(ExitCode::kUsage, "--text data must not contain a zero byte");
    }
    if (data.size() > static_cast<std::size_t>(kMaxLength)) {
        throw CliError(ExitCode::kOutOfBounds,
                       std::to_string(data.size()) + " bytes do not fit the user area (496 bytes)");
    }

    if (!options.block && !options.text && address >= 0 &&
        address + static_cast<long>(data.size()) - 1 > kLastUserAddress) {
        // Byte by byte the library would write up to 495 and only then fail; refuse the whole
        // run first, as the block commands do.
        throw CliError(ExitCode::kOutOfBounds,
                       Count(data.size()) + " at " + AddressText(address) + Reach(data.size()) +
                           " past the user area's last address 495; nothing was written",
                       StatusBadAddress);
    }
    const SelectedDevice device = SelectDevice(context.options);
    const Password password =
        ObtainPassword({"write password", kPasswordVariable, context.options.passwordFile});
    Confirm(
        "Write " + Count(data.size()) + " at " + AddressText(address) + " of " + device.path + "?",
        context.options.yes);

    // From here a signal stops a byte-wise write between two pieces; a block write runs whole.
    const StopPoints stops;
    MemoryRun run;
    {
        // Cleared before the result is printed.
        const ByteProgress progress(context, static_cast<long>(data.size()));
        run = WriteMemory(options, data, address, password, device.path.c_str());
    }
    if (run.status != StatusOk) {
        throw StatusError(run.operation, run.status);
    }
    Json doc = {
        {"path", device.path}, {"address", address}, {"length", data.size()}, {"via", run.via}};
    if (const int signal = PendingSignal(); signal != 0) {
        doc["written"] = run.done;
        return ReportInterrupted(
            context, "write", signal,
            InterruptedAfter(signal, run.done, static_cast<long>(data.size())) + " at " +
                AddressText(address) + " were written",
            "", doc);
    }
    Json done = {{"ok", true}};
    done.update(doc);
    context.Emit(done, "wrote " + Count(data.size()) + " at " + AddressText(address) + "\n");
    return 0;
}

}  // namespace

void AddMemoryCommands(CLI::App& app, Context& context, CommandTable& table) {
    auto readOptions = std::make_shared<ReadOptions>();
    auto* read = app.add_subcommand("read", "Read user memory (addresses 0..495)");
    read->add_option("address", readOptions->address, "First address (decimal or 0x hex)")
        ->type_name("INT")
        ->required();
    read->add_option("length", readOptions->length, "Number of bytes (decimal or 0x hex)")
        ->type_name("UINT")
        ->required();
    auto* readBlock = read->add_flag("--block", readOptions->block, "Use the block commands");
    read->add_flag("--range", readOptions->range,
                   "Use block commands, falling back to byte reads (ReadRange)")
        ->excludes(readBlock);
    read->add_option("-o,--out", readOptions->out,
                     "Write the raw bytes to FILE ('-' for standard output)")
        ->type_name("FILE");
    read->add_option("--password-file", context.options.passwordFile,
                     "Read the password from FILE (mode 0600)")
        ->type_name("FILE");
    table.Add(read, [&context, readOptions] { return RunRead(context, *readOptions); });

    auto writeOptions = std::make_shared<WriteOptions>();
    auto* write = app.add_subcommand("write", "Write user memory (addresses 0..495)");
    write->add_option("address", writeOptions->address, "First address (decimal or 0x hex)")
        ->type_name("INT")
        ->required();
    write->add_option("hex", writeOptions->hex, "Data as hex bytes (\"de ad be ef\" or deadbeef)")
        ->type_name("HEX");
    write->add_option("-i,--in", writeOptions->in, "Read the raw data from FILE ('-' for stdin)")
        ->type_name("FILE");
    auto* writeBlock = write->add_flag("--block", writeOptions->block, "Use the block commands");
    write
        ->add_flag("--text", writeOptions->text,
                   "Use WriteText: block writes, falling back to byte writes")
        ->excludes(writeBlock);
    write
        ->add_option("--password-file", context.options.passwordFile,
                     "Read the write password from FILE (mode 0600)")
        ->type_name("FILE");
    table.Add(write, [&context, writeOptions] { return RunWrite(context, *writeOptions); });
}

}  // namespace tokenctl
