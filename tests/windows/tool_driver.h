// SPDX-License-Identifier: MIT
// Driving the real tokeninit.exe from a second program, as a user would: its windows are found
// by process, class and caption, buttons are clicked and keys sent with posted messages, and a
// message box (class #32770) is read through its text control and closed with IDOK.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win_handle.h"

namespace tokendev::testing {

using namespace std::chrono_literals;

// The first start of a window program in a fresh wine prefix scans the fonts (about 15 s).
inline constexpr auto kWindowLimit = 90s;
// How long to watch for a second message box that must not come.
inline constexpr auto kNoSecondBox = 400ms;

inline std::wstring ClassOf(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

inline std::wstring TextOf(HWND window) {
    std::vector<wchar_t> text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1);
    GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    return text.data();
}

struct WindowQuery {
    DWORD process;
    const std::wstring* windowClass;
    std::vector<HWND> found;
};

inline BOOL CALLBACK CollectWindow(HWND window, LPARAM context) {
    auto& q = *reinterpret_cast<WindowQuery*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == q.process && IsWindowVisible(window) && ClassOf(window) == *q.windowClass) {
        q.found.push_back(window);
    }
    return TRUE;
}

// The visible top-level windows of a process with this window class.
inline std::vector<HWND> WindowsOf(DWORD process, const std::wstring& windowClass) {
    WindowQuery query{process, &windowClass, {}};
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&query));
    return query.found;
}

template <class Predicate>
bool WaitUntil(std::chrono::milliseconds limit, Predicate&& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A message box the process shows, once it is there.
inline std::optional<HWND> WaitForMessageBox(DWORD process, std::chrono::milliseconds limit) {
    HWND box = nullptr;
    WaitUntil(limit, [&] {
        const auto boxes = WindowsOf(process, L"#32770");
        if (!boxes.empty())
            box = boxes.front();
        return box != nullptr;
    });
    if (box == nullptr)
        return std::nullopt;
    return box;
}

// The text of a message box: its static text control has the ID 0xFFFF.
inline std::wstring MessageBoxText(HWND box) {
    wchar_t text[1024] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 1024);
    return text;
}

// Presses OK and waits until the box is gone.
inline bool DismissMessageBox(HWND box) {
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return WaitUntil(10s, [&] { return !IsWindow(box); });
}

struct ChildQuery {
    const std::wstring* text;
    HWND found = nullptr;
};

inline BOOL CALLBACK FindChild(HWND window, LPARAM context) {
    auto& q = *reinterpret_cast<ChildQuery*>(context);
    if (TextOf(window) != *q.text)
        return TRUE;
    q.found = window;
    return FALSE;
}

// The child window (at any depth) of parent with this caption, or nullptr.
inline HWND ChildWithText(HWND parent, const std::wstring& text) {
    ChildQuery query{&text};
    EnumChildWindows(parent, FindChild, reinterpret_cast<LPARAM>(&query));
    return query.found;
}

// The window that has the keyboard focus in the thread that owns window.
inline HWND FocusOf(HWND window) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info))
        return nullptr;
    return info.hwndFocus;
}

// A window's rectangle in its parent's client coordinates (screen coordinates for a top-level
// window).
inline RECT PlacementOf(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    if (const HWND parent = GetAncestor(window, GA_PARENT); parent != GetDesktopWindow()) {
        MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    }
    return rect;
}

}  // namespace tokendev::testing
