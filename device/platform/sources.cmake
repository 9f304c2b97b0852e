# SPDX-License-Identifier: MIT
# Backends under the platform seam. The virtual token backend is on every platform, but only in
# builds with TOKENDEV_VIRTUAL_TOKENS.
set(TOKENDEV_PLATFORM_SOURCES)
if(TOKENDEV_VIRTUAL_TOKENS)
  list(APPEND TOKENDEV_PLATFORM_SOURCES platform/virtual_platform.cpp)
endif()
set(TOKENDEV_PLATFORM_LIBRARIES)
if(WIN32)
  list(APPEND TOKENDEV_PLATFORM_SOURCES
    platform/windows_platform.cpp
    platform/windows_interface_list.cpp
    platform/windows_semaphore_lock.cpp)
  list(APPEND TOKENDEV_PLATFORM_LIBRARIES setupapi hid)
else()
  list(APPEND TOKENDEV_PLATFORM_SOURCES
    platform/linux_hidraw_platform.cpp
    platform/report_descriptor.cpp
    platform/token_lock.cpp)
endif()
