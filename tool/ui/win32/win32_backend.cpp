// SPDX-License-Identifier: MIT
// The window layer on Win32: a top-level window per form (its window class named after the form's
// class, as the VCL names its windows), BUTTON windows for group boxes and buttons, MessageBoxW
// for messages, and a GetMessageW loop. Every text goes through the wide-character API.
#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../backend.h"

namespace tokendev::ui {
namespace {

std::wstring Wide(std::string_view utf8) {
    if (utf8.empty())
        return {};
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
    return wide;
}

// The program's file name without folder and extension, the caption of its message boxes until
// the application's title is set (what the VCL shows when no title is set).
std::wstring ProgramTitle() {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = 0;
    while ((n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()))) ==
           buffer.size()) {
        buffer.resize(buffer.size() * 2);
    }
    std::wstring path(buffer.data(), n);
    path.erase(0, path.find_last_of(L"\\/") + 1);
    if (const auto dot = path.rfind(L'.'); dot != std::wstring::npos && dot > 0)
        path.erase(dot);
    return path;
}

// First control ID; the rows of the resource follow in order.
constexpr int kFirstControlId = 100;
constexpr UINT_PTR kGroupBoxSubclass = 1;

// A group box is a BUTTON window, which would swallow the clicks of the buttons inside it: pass
// its children's commands on to the form.
LRESULT CALLBACK GroupBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                              DWORD_PTR form) {
    if (message == WM_COMMAND) {
        return SendMessageW(reinterpret_cast<HWND>(form), message, wParam, lParam);
    }
    return DefSubclassProc(window, message, wParam, lParam);
}

class FontHandle {
  public:
    explicit FontHandle(HFONT font = nullptr) : font_(font) {}
    ~FontHandle() {
        if (font_ != nullptr)
            DeleteObject(font_);
    }
    FontHandle(const FontHandle&) = delete;
    FontHandle& operator=(const FontHandle&) = delete;
    HFONT get() const { return font_; }

  private:
    HFONT font_;
};

int CALLBACK NoteFamilyFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;
}

bool FamilyInstalled(const std::wstring& family) {
    if (family.size() >= LF_FACESIZE)
        return false;
    LOGFONTW query{};
    query.lfCharSet = DEFAULT_CHARSET;
    family.copy(query.lfFaceName, family.size());
    bool found = false;
    HDC screen = GetDC(nullptr);
    EnumFontFamiliesExW(screen, &query, NoteFamilyFound, reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, screen);
    return found;
}

// The first installed family of the description (the first one when none is, for the font
// mapper to stand in), at its character height, in the GB2312 character set.
HFONT MakeFont(const FontDescription& description) {
    std::wstring chosen;
    for (const std::string_view family : description.families) {
        std::wstring wide = Wide(family);
        if (chosen.empty())
            chosen = wide;
        if (FamilyInstalled(wide)) {
            chosen = std::move(wide);
            break;
        }
    }
    LOGFONTW font{};
    font.lfHeight = -description.pixelHeight;  // character height, internal leading excluded
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = GB2312_CHARSET;
    font.lfQuality = DEFAULT_QUALITY;
    font.lfPitchAndFamily = DEFAULT_PITCH | FF_ROMAN;
    chosen.copy(font.lfFaceName, std::min<std::size_t>(chosen.size(), LF_FACESIZE - 1));
    return CreateFontIndirectW(&font);
}

class Win32Form final : public NativeForm {
  public:
    // The form stays in registry, where the message loop finds it, for as long as it lives.
    Win32Form(const FormDescription& description, FormEvents& events,
              std::vector<Win32Form*>& registry)
        : description_(description),
          events_(events),
          registry_(registry),
          font_(MakeFont(description.font)) {
        const ControlDescription& form = description.Form();
        const std::wstring windowClass = RegisterFormClass(form.className);
        // The stored size is the outer one, frame included, exactly what CreateWindowExW takes.
        window_ =
            CreateWindowExW(WS_EX_CONTROLPARENT, windowClass.c_str(), Wide(form.caption).c_str(),
                            WS_OVERLAPPEDWINDOW, form.left, form.top, form.width, form.height,
                            nullptr, nullptr, GetModuleHandleW(nullptr), this);
        if (window_ == nullptr)
            throw std::runtime_error("CreateWindowExW failed for the form");
        windows_.emplace(form.name, window_);
        CreateChildren(form.name);
        registry_.push_back(this);
    }

    ~Win32Form() override {
        std::erase(registry_, this);
        if (window_ != nullptr)
            DestroyWindow(window_);
    }
    Win32Form(const Win32Form&) = delete;
    Win32Form& operator=(const Win32Form&) = delete;

    void Show() override {
        const ControlDescription& form = description_.Form();
        int left = form.left;
        int top = form.top;
        if (description_.placement == Placement::ScreenCenter) {
            left = (GetSystemMetrics(SM_CXSCREEN) - form.width) / 2;
            top = (GetSystemMetrics(SM_CYSCREEN) - form.height) / 2;
        }
        SetWindowPos(window_, nullptr, left, top, form.width, form.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        ShowWindow(window_, SW_SHOWNORMAL);
        UpdateWindow(window_);
        SetForegroundWindow(window_);
        if (const auto sequence = description_.TabSequence(); !sequence.empty()) {
            SetFocus(windows_.at(sequence.front()->name));
        }
    }

    bool IsVisible() const override { return IsWindowVisible(window_) != 0; }

    HWND window() const { return window_; }

    // A focused button of this form takes Enter as a click, as VCL buttons do; Space, Tab and
    // the rest are the dialog manager's.
    bool TranslateKey(MSG& message) const {
        if (message.message == WM_KEYDOWN && message.wParam == VK_RETURN &&
            IsOwnButton(message.hwnd)) {
            SendMessageW(message.hwnd, BM_CLICK, 0, 0);
            return true;
        }
        return IsDialogMessageW(window_, &message) != 0;
    }

  private:
    static std::wstring RegisterFormClass(std::string_view className) {
        std::wstring name = Wide(className);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        if (GetClassInfoExW(GetModuleHandleW(nullptr), name.c_str(), &windowClass))
            return name;
        windowClass.lpfnWndProc = &Win32Form::Procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        windowClass.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);  // clBtnFace
        windowClass.lpszClassName = name.c_str();
        if (RegisterClassExW(&windowClass) == 0) {
            throw std::runtime_error("RegisterClassExW failed for the form");
        }
        return name;
    }

    // Children in tab order: the dialog manager visits them in creation order.
    void CreateChildren(std::string_view parentName) {
        const HWND parent = windows_.at(parentName);
        for (const ControlDescription* control : description_.Children(parentName)) {
            const int id =
                kFirstControlId + static_cast<int>(control - description_.controls.data());
            DWORD style = WS_CHILD | WS_VISIBLE;
            DWORD exStyle = 0;
            if (control->kind == ControlKind::GroupBox) {
                style |= BS_GROUPBOX;
                exStyle |= WS_EX_CONTROLPARENT;  // Tab walks into it
            } else {
                style |= BS_PUSHBUTTON | WS_TABSTOP;
            }
            const HWND child =
                CreateWindowExW(exStyle, L"BUTTON", Wide(control->caption).c_str(), style,
                                control->left, control->top, control->width, control->height,
                                parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                GetModuleHandleW(nullptr), nullptr);
            if (child == nullptr) {
                throw std::runtime_error("CreateWindowExW failed for " +
                                         std::string(control->name));
            }
            SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
            if (control->kind == ControlKind::GroupBox) {
                SetWindowSubclass(child, GroupBoxProc, kGroupBoxSubclass,
                                  reinterpret_cast<DWORD_PTR>(window_));
            } else {
                buttons_.emplace(child, control);
            }
            windows_.emplace(control->name, child);
            CreateChildren(control->name);
        }
    }

    bool IsOwnButton(HWND window) const { return buttons_.contains(window); }

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Form*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr) {
            switch (message) {
                case WM_COMMAND:
                    if (HIWORD(wParam) == BN_CLICKED) {
                        const auto found = self->buttons_.find(reinterpret_cast<HWND>(lParam));
                        if (found != self->buttons_.end())
                            self->events_.OnClick(*found->second);
                    }
                    return 0;
                case WM_ACTIVATE:
                    // The focused button keeps the focus across a message box or a switch to
                    // another program, as in a dialog.
                    if (LOWORD(wParam) == WA_INACTIVE) {
                        if (const HWND focus = GetFocus(); self->IsOwnButton(focus)) {
                            self->lastFocus_ = focus;
                        }
                    } else if (self->lastFocus_ != nullptr && IsWindow(self->lastFocus_)) {
                        SetFocus(self->lastFocus_);
                        return 0;
                    }
                    break;
                case WM_CLOSE:
                    // Hidden, not destroyed: the form object owns the window until it goes.
                    ShowWindow(window, SW_HIDE);
                    self->events_.OnClose();
                    return 0;
                case WM_NCDESTROY:
                    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
                    self->window_ = nullptr;
                    break;
                default:
                    break;
            }
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    const FormDescription& description_;
    FormEvents& events_;
    std::vector<Win32Form*>& registry_;
    FontHandle font_;
    HWND window_ = nullptr;
    std::map<std::string_view, HWND> windows_;
    std::map<HWND, const ControlDescription*> buttons_;
    HWND lastFocus_ = nullptr;
};

class Win32Backend final : public WindowBackend {
  public:
    void Initialize() override {
        INITCOMMONCONTROLSEX controls{};
        controls.dwSize = sizeof controls;
        controls.dwICC = ICC_STANDARD_CLASSES;
        InitCommonControlsEx(&controls);
    }

    // Message boxes take the system's message font, the same for every box; only the caption is
    // the application's.
    void SetLook(std::string_view title, const FontDescription&) override { title_ = Wide(title); }

    std::unique_ptr<NativeForm> CreateForm(const FormDescription& description,
                                           FormEvents& events) override {
        return std::make_unique<Win32Form>(description, events, forms_);
    }

    void ShowMessage(NativeForm* owner, std::string_view text) override {
        auto* form = static_cast<Win32Form*>(owner);
        const HWND parent = form != nullptr && form->IsVisible() ? form->window() : nullptr;
        // Modal to the owner, or to the whole program before any window is shown.
        const std::wstring caption = title_.empty() ? ProgramTitle() : title_;
        MessageBoxW(parent, Wide(text).c_str(), caption.c_str(),
                    MB_OK | (parent == nullptr ? MB_TASKMODAL : 0) | MB_SETFOREGROUND);
    }

    int RunLoop() override {
        MSG message{};
        for (;;) {
            const BOOL got = GetMessageW(&message, nullptr, 0, 0);
            if (got == 0)
                return static_cast<int>(message.wParam);
            if (got == -1)
                return 1;
            if (Translated(message))
                continue;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

    // The quit request is a message of its own kind: it ends the loop once every message posted
    // before it is handled, so the handler that asks returns first.
    void PostQuit() override { PostQuitMessage(0); }

  private:
    bool Translated(MSG& message) {
        for (Win32Form* form : forms_) {
            if (form->window() != nullptr &&
                (message.hwnd == form->window() || IsChild(form->window(), message.hwnd)) &&
                form->TranslateKey(message)) {
                return true;
            }
        }
        return false;
    }

    // The living forms; each adds and removes itself.
    std::vector<Win32Form*> forms_;
    std::wstring title_;
};

}  // namespace

std::unique_ptr<WindowBackend> MakeWindowBackend(int&, char**, int) {
    return std::make_unique<Win32Backend>();
}

bool WindowSystemNamed(int, char**) {
    return true;  // a Windows session always has its desktop
}

}  // namespace tokendev::ui
