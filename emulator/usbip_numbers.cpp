// SPDX-License-Identifier: MIT
// Writes the USB/IP numbers of the emulator's headers as a Python module (usbip_numbers.py in the
// build folder), so that a Python client (bench/remote_wire.py) takes them from the one place
// the server does instead of writing them again.
#include <cstdio>

#include "usbip_export.h"
#include "usbip_server.h"
#include "usbip_wire.h"

namespace {

namespace usbip = tokendev::emulator::usbip;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: usbip_numbers OUTPUT.py\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out,
                 "# SPDX-License-Identifier: MIT\n"
                 "\"\"\"USB/IP numbers of token-emulator, written by its build from "
                 "emulator/usbip_*.h.\"\"\"\n"
                 "PORT = %u\n"
                 "BUS_ID = \"%s\"\n"
                 "PROTOCOL_VERSION = 0x%04X\n"
                 "OP_REQ_DEVLIST = 0x%04X\n"
                 "OP_REP_DEVLIST = 0x%04X\n"
                 "OP_REQ_IMPORT = 0x%04X\n"
                 "OP_REP_IMPORT = 0x%04X\n"
                 "OP_HEADER_SIZE = %zu\n"
                 "BUS_ID_SIZE = %zu\n"
                 "DEVICE_RECORD_SIZE = %zu\n"
                 "HEADER_SIZE = %zu\n"
                 "CMD_SUBMIT = %u\n"
                 "CMD_UNLINK = %u\n"
                 "RET_SUBMIT = %u\n"
                 "RET_UNLINK = %u\n"
                 "DIR_OUT = %u\n"
                 "DIR_IN = %u\n",
                 unsigned{tokendev::emulator::kUsbipPort}, tokendev::emulator::kTokenBusId,
                 unsigned{usbip::kProtocolVersion}, unsigned{usbip::kOpReqDevlist},
                 unsigned{usbip::kOpRepDevlist}, unsigned{usbip::kOpReqImport},
                 unsigned{usbip::kOpRepImport}, usbip::kOpHeaderSize, usbip::kBusIdSize,
                 usbip::kDeviceRecordSize, usbip::kHeaderSize, unsigned{usbip::kCmdSubmit},
                 unsigned{usbip::kCmdUnlink}, unsigned{usbip::kRetSubmit},
                 unsigned{usbip::kRetUnlink}, unsigned{usbip::kDirOut}, unsigned{usbip::kDirIn});
    return std::fclose(out) == 0 ? 0 : 1;
}
