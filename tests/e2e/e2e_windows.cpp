// Windows the driver owns, each on a thread of its own with its own message
// loop, so that another process's WM_SETTEXT reaches them as it reaches any
// program's window.
#include "e2e_driver.h"

struct TestWindow {
    std::wstring title;
    WindowMode mode;
    bool visible;
    HWND hwnd = nullptr;
    HANDLE thread = nullptr;
    HANDLE ready = nullptr;    // set once the window is up (or could not be made)
    HANDLE release = nullptr;  // lets a window that stopped answering go on
};

static const wchar_t kClassName[] = L"RenomixE2eWindow";

static LRESULT CALLBACK WindowProcedure(HWND hwnd, UINT message, WPARAM w, LPARAM l)
{
    auto* window = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_SETTEXT && window) {
        if (window->mode == WindowMode::Refuses)
            return FALSE;  // as a window of a more privileged process does
        if (window->mode == WindowMode::TakesAnswersZero) {
            DefWindowProcW(hwnd, message, w, l);
            return FALSE;
        }
        if (window->mode == WindowMode::DestroysItself) {
            DestroyWindow(hwnd);
            return TRUE;  // claims success for a window that is gone
        }
        if (window->mode == WindowMode::ExitsProcess)
            ExitProcess(0);  // the program ends in the middle of the message
    }
    if (message == WM_DESTROY)
        PostQuitMessage(0);
    return DefWindowProcW(hwnd, message, w, l);
}

static DWORD WINAPI WindowThread(void* argument)
{
    TestWindow* window = static_cast<TestWindow*>(argument);
    HWND hwnd = CreateWindowExW(0, kClassName, window->title.c_str(), WS_OVERLAPPEDWINDOW, 10, 10,
                                300, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (hwnd) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
        if (window->visible)
            ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    }
    window->hwnd = hwnd;
    SetEvent(window->ready);
    if (!hwnd)
        return 1;
    if (window->mode == WindowMode::StopsAnswering) {
        // No message is pumped here: a WM_SETTEXT sent now waits.
        WaitForSingleObject(window->release, INFINITE);
        DestroyWindow(hwnd);
        return 0;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

TestWindow* OpenTestWindow(const std::wstring& title, WindowMode mode, bool visible)
{
    static bool registered;
    if (!registered) {
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = WindowProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kClassName;
        RegisterClassW(&windowClass);
        registered = true;
    }
    TestWindow* window = new TestWindow;
    window->title = title;
    window->mode = mode;
    window->visible = visible;
    window->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    window->release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    window->thread = CreateThread(nullptr, 0, WindowThread, window, 0, nullptr);
    WaitForSingleObject(window->ready, kRunLimitMilliseconds);
    if (!window->hwnd) {
        CloseTestWindow(window);
        return nullptr;
    }
    return window;
}

std::wstring TitleOf(TestWindow* window)
{
    // InternalGetWindowText reads the stored title and sends nothing, so it
    // answers also for a window whose thread has stopped.
    static wchar_t title[40000];
    int length = InternalGetWindowText(window->hwnd, title, 40000);
    return std::wstring(title, length > 0 ? length : 0);
}

bool WindowExists(TestWindow* window)
{
    return IsWindow(window->hwnd) != FALSE;
}

HANDLE OpenWindowInAChild(const std::wstring& title, WindowMode mode)
{
    wchar_t self[32768];
    GetModuleFileNameW(nullptr, self, 32768);
    std::wstring line = L"renomix-e2e.exe --window-child " + std::to_wstring(static_cast<int>(mode)) +
                        L" \"" + title + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(self, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        return nullptr;
    CloseHandle(started.hThread);
    for (DWORD waited = 0; waited < kRunLimitMilliseconds; waited += 20) {
        if (FindWindowW(kClassName, title.c_str()))
            return started.hProcess;
        if (WaitForSingleObject(started.hProcess, 20) == WAIT_OBJECT_0)
            break;  // ended before its window was up
    }
    TerminateProcess(started.hProcess, 1);
    CloseHandle(started.hProcess);
    return nullptr;
}

int WindowChildMain(int argc, wchar_t** argv)
{
    if (argc < 4)
        return 2;
    TestWindow* window = OpenTestWindow(argv[3], static_cast<WindowMode>(_wtoi(argv[2])));
    if (!window)
        return 1;
    // Lives until its window's mode ends it, or the driver does.
    WaitForSingleObject(window->thread, 60000);
    return 0;
}

void CloseTestWindow(TestWindow* window)
{
    if (!window)
        return;
    SetEvent(window->release);
    if (window->hwnd)
        PostMessageW(window->hwnd, WM_CLOSE, 0, 0);
    if (window->thread && WaitForSingleObject(window->thread, 10000) != WAIT_OBJECT_0)
        TerminateThread(window->thread, 1);
    for (HANDLE handle : {window->thread, window->ready, window->release})
        if (handle)
            CloseHandle(handle);
    delete window;
}
