/*
 * Plays the guide's scenes with a figure painted in software into a 32-bit bitmap and shown in a
 * layered window. The scene's calls reach a character as requests, which wait in a queue; a timer
 * tick advances the current request, redraws the figure and starts the next one. Timers fire only
 * while the owning thread dispatches messages, so the wait given to the scene pumps them.
 * Characters are also listed in a map under a mutex, through which the quitting thread can hide
 * those of other threads. An event that stays set from then on cuts waits short and makes new
 * loads fail.
 */
#include "win32/guide_agent_win32.h"

#include "app/guide_agent.h"
#include "app/guide_scenes.h"
#include "win32/system_text.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

std::atomic<Variant> guideVariant{Variant::Pelora};
// Set (manual reset) when the launcher quits.
HANDLE endingEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

// A zero timeout only polls, and the manual reset event is not used up by the test, so each thread
// that asks sees it.
bool scenesEnding() { return ::WaitForSingleObject(endingEvent, 0) == WAIT_OBJECT_0; }

// While the screen is held (start-up, until the main window has painted),
// the holding thread's characters keep their place: a Hide leaves them
// standing and an unloaded one waits in heldCharacters. That thread only.
DWORD holdingThread = 0;
bool holdsThisThread() { return holdingThread != 0 && holdingThread == ::GetCurrentThreadId(); }

// The top 92 rows are for the balloon. The figure starts at row 100, and its robe ends at 100 + 50
// + 95 = 245 before the bob.
constexpr int kWidth = 230, kHeight = 250, kBalloonHeight = 92;
constexpr UINT kFrameMs = 33;
constexpr const wchar_t *kGuideClass = L"PeloraGuide";
constexpr double kPi = 3.14159265358979323846;

struct Colour {
  double r, g, b;
};
const Colour kBody{0.42, 0.31, 0.78}, kHat{0.95, 0.63, 0.13}, kFace{0.98, 0.84, 0.70}, kInk{0.1, 0.1, 0.1},
    kStar{1.0, 0.85, 0.2};

// The figure's pixels: premultiplied BGRA, top-down, as UpdateLayeredWindow
// takes them.
class Canvas {
public:
  Canvas(std::uint32_t *pixels) : p_(pixels) {}
  void clear() { std::fill(p_, p_ + kWidth * kHeight, 0u); }
  // Blends COLOUR over the pixels where INSIDE holds, with 4 x 4 samples per
  // pixel for smooth edges, within the box X0..X1, Y0..Y1.
  template <typename Inside> void fill(int x0, int y0, int x1, int y1, Colour c, Inside inside) {
    // X1 and Y1 are included in the box. The clamp keeps blend, which checks nothing, inside the
    // bitmap.
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, kWidth - 1), y1 = std::min(y1, kHeight - 1);
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        // Samples lie at 1/8, 3/8, 5/8 and 7/8 of the pixel each way; 8 hits of 16 blend at half
        // strength.
        int hits = 0;
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx)
            if (inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4)) ++hits;
        if (hits) blend(x, y, c, hits / 16.0);
      }
  }
  // C is not premultiplied; weighing it by A does that. Red 0.95 at A 0.5 over a clear pixel
  // stores red 121 and alpha 128.
  void blend(int x, int y, Colour c, double a) {
    std::uint32_t &px = p_[y * kWidth + x];
    const double db = (px & 0xFF) / 255.0, dg = ((px >> 8) & 0xFF) / 255.0, dr = ((px >> 16) & 0xFF) / 255.0,
                 da = (px >> 24) / 255.0;
    const double r = c.r * a + dr * (1 - a), g = c.g * a + dg * (1 - a), b = c.b * a + db * (1 - a),
                 al = a + da * (1 - a);
    px = (static_cast<std::uint32_t>(std::lround(al * 255)) << 24) |
         (static_cast<std::uint32_t>(std::lround(r * 255)) << 16) |
         (static_cast<std::uint32_t>(std::lround(g * 255)) << 8) | static_cast<std::uint32_t>(std::lround(b * 255));
  }
  // After GDI drew text (which leaves alpha alone or clears it), the box is
  // made opaque again.
  void opaque(const RECT &r) {
    // Right and bottom are excluded here, as usual for a RECT, unlike the box of fill.
    for (int y = std::max<int>(r.top, 0); y < std::min<int>(r.bottom, kHeight); ++y)
      for (int x = std::max<int>(r.left, 0); x < std::min<int>(r.right, kWidth); ++x)
        p_[y * kWidth + x] |= 0xFF000000u;
  }

private:
  std::uint32_t *p_;
};

// One figure with its own window, bitmap and queue. All but hideFromElsewhere belongs to the
// thread that made it, which must also destroy it, since DestroyWindow works only there.
class Win32Character : public GuideCharacter {
public:
  enum class Kind { Show, Move, Speak, Play, Hide };
  // The text is the speech for Speak and the animation's name for Play; x and y count for Move
  // alone.
  struct Request {
    Kind kind;
    std::string text;
    int x = 0, y = 0, durationMs = 0;
  };

  Win32Character() {
    // A function's static is set up once even when two threads load characters together, so the
    // class is registered a single time.
    static const ATOM cls = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = procedure;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
      wc.lpszClassName = kGuideClass;
      return ::RegisterClassExW(&wc);
    }();
    (void)cls;
    // The last argument hands this object to procedure, which stores it in the window at
    // WM_NCCREATE.
    window_ =
        ::CreateWindowExW(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kGuideClass, L"Drovik",
                          WS_POPUP, x_, y_, kWidth, kHeight, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = kWidth;
    info.bmiHeader.biHeight = -kHeight; // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc_ = ::CreateCompatibleDC(nullptr);
    // The same memory is written directly through pixels_ and by GDI through dc_; it belongs to
    // the bitmap and goes with it.
    bitmap_ = ::CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void **>(&pixels_), nullptr, 0);
    if (bitmap_) oldBitmap_ = ::SelectObject(dc_, bitmap_);
    start_ = ::GetTickCount();
    if (window_) ::SetTimer(window_, 1, kFrameMs, nullptr);
  }

  ~Win32Character() override {
    // The stored pointer is cleared first, so messages sent during DestroyWindow no longer reach
    // this object.
    if (window_) {
      ::KillTimer(window_, 1);
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      ::DestroyWindow(window_);
    }
    // A bitmap cannot be deleted while selected into a device context, so the old one goes back
    // first.
    if (oldBitmap_) ::SelectObject(dc_, oldBitmap_);
    if (bitmap_) ::DeleteObject(bitmap_);
    if (dc_) ::DeleteDC(dc_);
  }

  // The constructor cannot report a failure; loadDefault asks here before it hands out an id.
  bool usable() const { return window_ && bitmap_ && pixels_; }

  AgentResult setLanguage(std::uint16_t languageId) override {
    return languageId == kGuideLanguageEnglishUs ? agent_result::ok : agent_result::invalidArgument;
  }
  AgentResult show(bool) override { return enqueue({Kind::Show, {}, 0, 0, 300}); }
  // SPEED is taken as the duration in milliseconds; zero or less jumps to the place at once.
  AgentResult moveTo(int x, int y, int speed) override { return enqueue({Kind::Move, {}, x, y, std::max(speed, 0)}); }
  AgentResult speak(const std::string &text) override {
    // Long enough to read: about 60 ms a character, at least two seconds.
    const int ms = std::max(2000, static_cast<int>(text.size()) * 60);
    return enqueue({Kind::Speak, text, 0, 0, ms});
  }
  // A name that render does not know still quickens the bob for these 1200 ms.
  AgentResult play(const std::string &animation) override { return enqueue({Kind::Play, animation, 0, 0, 1200}); }
  AgentResult hide(bool) override {
    // Held: the character stays on the screen until it is released.
    if (holdsThisThread()) return agent_result::ok;
    return enqueue({Kind::Hide, {}, 0, 0, 300});
  }

  // Drops the waiting requests and the current one. With shown_ false, later timer ticks draw
  // nothing.
  void withdraw() {
    queue_.clear();
    busy_ = false;
    shown_ = false;
    if (window_) ::ShowWindow(window_, SW_HIDE);
  }
  // From another thread: hidden without waiting for the character's thread.
  void hideFromElsewhere() {
    if (window_) ::ShowWindowAsync(window_, SW_HIDE);
  }

private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE)
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW *>(l)->lpCreateParams));
    auto *self = reinterpret_cast<Win32Character *>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_TIMER && self) {
      self->advance();
      return 0;
    }
    // A click on the figure must not take the keyboard from the window in use.
    if (message == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
    return ::DefWindowProcW(window, message, w, l);
  }

  // Starts the request at once when idle; otherwise advance reaches it after those before it. The
  // result says that it was accepted, not that it has played.
  AgentResult enqueue(Request r) {
    if (!usable()) return agent_result::failed;
    queue_.push_back(std::move(r));
    if (!busy_) next();
    return agent_result::ok;
  }

  // The unsigned subtraction stays right when the tick count wraps round to zero.
  double nowMs() const { return static_cast<double>(::GetTickCount() - start_); }
  double progress() const {
    if (current_.durationMs <= 0) return 1;
    return std::min(1.0, (nowMs() - begunMs_) / current_.durationMs);
  }

  // Starts the oldest request. It ends in advance, which calls back here when the request has no
  // duration, so such requests finish without waiting for a tick.
  void next() {
    busy_ = !queue_.empty();
    if (!busy_) return;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    begunMs_ = nowMs();
    switch (current_.kind) {
    case Kind::Show:
      shown_ = true;
      // Drawn before the window appears, so it never shows without its picture.
      render();
      ::ShowWindow(window_, SW_SHOWNOACTIVATE);
      break;
    case Kind::Move:
      // The start is kept apart from x_ and y_, so rounding does not add up over the ticks.
      fromX_ = x_, fromY_ = y_;
      break;
    case Kind::Speak:
      // The balloon outlasts its request: it stands until another Speak replaces it or a Hide
      // begins.
      balloon_ = current_.text;
      break;
    case Kind::Play:
      animation_ = current_.text;
      break;
    case Kind::Hide:
      balloon_.clear();
      break;
    }
    advance();
  }

  void advance() {
    if (busy_) {
      const double p = progress();
      if (current_.kind == Kind::Move) {
        // From 100 to 300 at a quarter of the time gives 150; at the end P is exactly 1 and the
        // target is met.
        x_ = static_cast<int>(std::lround(fromX_ + (current_.x - fromX_) * p));
        y_ = static_cast<int>(std::lround(fromY_ + (current_.y - fromY_) * p));
      }
      if (p >= 1) {
        if (current_.kind == Kind::Hide) {
          shown_ = false;
          ::ShowWindow(window_, SW_HIDE);
        }
        // What ends with a request is done before next(), which overwrites current_.
        if (current_.kind == Kind::Play) animation_.clear();
        next();
        return;
      }
    }
    // An idle figure is redrawn too, so it keeps bobbing. hideFromElsewhere leaves shown_ set;
    // there the ending event stops the drawing.
    if (shown_ && !scenesEnding()) render();
  }

  void render() {
    Canvas canvas(pixels_);
    canvas.clear();
    const double t = nowMs() / 1000.0;
    // The first two tests match a beginning, so DoMagic2 counts as magic too.
    const bool magic = animation_.rfind("DoMagic", 0) == 0, attention = animation_.rfind("GetAttention", 0) == 0,
               cheering = animation_ == "Congratulate_2" || animation_ == "Announce";
    const double bob = std::sin(t * (animation_.empty() ? 2.0 : 6.0)) * (cheering ? 6 : 2);
    const double cx = kWidth / 2.0, top = kBalloonHeight + 8 + bob;
    // The robe, a wide triangle.
    canvas.fill(0, static_cast<int>(top + 40), kWidth - 1, kHeight - 1, kBody, [&](double x, double y) {
      const double h = y - (top + 50);
      return h >= 0 && h <= 95 && std::fabs(x - cx) <= 14 + h * 0.45;
    });
    // The arms: one waves while it calls or cheers, both rise for magic.
    const double wave = attention || cheering ? std::sin(t * 10) * 0.6 - 0.9 : 0.5;
    for (int side : {-1, 1}) {
      // Y grows downwards, so a negative angle raises the arm: for magic the hand is 40 *
      // sin(1.1), about 36 pixels, above the shoulder. The side cancels out in angle * side, which
      // mirrors the arms.
      const double angle = (magic ? -1.1 : side == 1 ? wave : 0.5) * side;
      const double ax = cx + side * 16, ay = top + 64;
      const double ex = ax + side * std::cos(angle * side) * 40, ey = ay + std::sin(angle * side) * 40;
      canvas.fill(static_cast<int>(std::min(ax, ex) - 7), static_cast<int>(std::min(ay, ey) - 7),
                  static_cast<int>(std::max(ax, ex) + 7), static_cast<int>(std::max(ay, ey) + 7), kBody,
                  [&](double x, double y) {
                    // U is the nearest point along the arm, clamped to its ends, which rounds
                    // them; the arm is 6 pixels thick each way. Its length is 40, so len2 is never
                    // zero.
                    const double vx = ex - ax, vy = ey - ay, len2 = vx * vx + vy * vy;
                    double u = ((x - ax) * vx + (y - ay) * vy) / len2;
                    u = std::clamp(u, 0.0, 1.0);
                    const double dx = x - (ax + u * vx), dy = y - (ay + u * vy);
                    return dx * dx + dy * dy <= 36;
                  });
    }
    // The head and its face.
    const double hx = cx, hy = top + 36;
    canvas.fill(static_cast<int>(hx - 20), static_cast<int>(hy - 20), static_cast<int>(hx + 20),
                static_cast<int>(hy + 20), kFace,
                [&](double x, double y) { return (x - hx) * (x - hx) + (y - hy) * (y - hy) <= 18 * 18; });
    for (int side : {-1, 1})
      canvas.fill(static_cast<int>(hx + side * 7 - 3), static_cast<int>(hy - 5), static_cast<int>(hx + side * 7 + 3),
                  static_cast<int>(hy + 1), kInk, [&](double x, double y) {
                    return (x - (hx + side * 7)) * (x - (hx + side * 7)) + (y - (hy - 2)) * (y - (hy - 2)) <= 5;
                  });
    // The pointed hat.
    canvas.fill(static_cast<int>(hx - 26), static_cast<int>(hy - 60), static_cast<int>(hx + 26),
                static_cast<int>(hy - 10), kHat, [&](double x, double y) {
                  const double h = y - (hy - 58);
                  return h >= 0 && h <= 44 && std::fabs(x - hx) <= h * 0.55;
                });
    // Stars around the raised hands while it does magic, dots while it works.
    if (magic || animation_ == "Processing") {
      for (int i = 0; i < 5; ++i) {
        const double a = t * 3 + i * 2 * kPi / 5, sx = cx + std::cos(a) * 60, sy = top + 40 + std::sin(a) * 30;
        const double r = magic ? 6 : 3;
        canvas.fill(static_cast<int>(sx - r), static_cast<int>(sy - r), static_cast<int>(sx + r),
                    static_cast<int>(sy + r), kStar,
                    [&](double x, double y) { return std::fabs(x - sx) + std::fabs(y - sy) <= r; });
      }
    }
    if (!balloon_.empty()) drawBalloon(canvas);
    POINT source{0, 0}, place{x_, y_};
    SIZE size{kWidth, kHeight};
    // The constant alpha of 255 leaves the pixels' own alpha as it is.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    ::UpdateLayeredWindow(window_, nullptr, &place, &size, dc_, &source, 0, &blend, ULW_ALPHA);
  }

  void drawBalloon(Canvas &canvas) {
    RECT box{6, 4, kWidth - 6, kBalloonHeight - 14};
    canvas.fill(box.left, box.top, box.right, box.bottom + 16, kInk, [&](double x, double y) {
      return (x >= box.left && x <= box.right && y >= box.top && y <= box.bottom) ||
             (y > box.bottom && y <= box.bottom + 14 && std::fabs(x - kWidth / 2.0) <= (box.bottom + 14 - y) * 0.6);
    });
    // The paper covers all but a rim of the ink below it. Its tail starts 2 rows above the box's
    // edge, so no line crosses between them.
    canvas.fill(box.left + 1, box.top + 1, box.right - 1, box.bottom + 14, Colour{1, 1, 0.94}, [&](double x, double y) {
      return (x >= box.left + 1.5 && x <= box.right - 1.5 && y >= box.top + 1.5 && y <= box.bottom - 1.5) ||
             (y > box.bottom - 2 && y <= box.bottom + 12 && std::fabs(x - kWidth / 2.0) <= (box.bottom + 12 - y) * 0.5);
    });
    const std::wstring text = systemTextToWide(balloon_);
    RECT r{box.left + 10, box.top + 8, box.right - 10, box.bottom - 6};
    ::SetBkMode(dc_, TRANSPARENT);
    ::SetTextColor(dc_, RGB(13, 13, 13));
    // GDI may put off its drawing, so it is flushed before the pixels are touched directly again.
    HGDIOBJ old = ::SelectObject(dc_, ::GetStockObject(DEFAULT_GUI_FONT));
    ::GdiFlush();
    ::DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &r, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
    ::GdiFlush();
    ::SelectObject(dc_, old);
    canvas.opaque(RECT{box.left + 2, box.top + 2, box.right - 1, box.bottom - 1});
  }

  HWND window_ = nullptr;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ oldBitmap_ = nullptr;
  std::uint32_t *pixels_ = nullptr;
  DWORD start_ = 0;
  std::deque<Request> queue_;
  Request current_{Kind::Hide, {}, 0, 0, 0};
  bool busy_ = false, shown_ = false;
  double begunMs_ = 0;
  int x_ = 0, y_ = 0, fromX_ = 0, fromY_ = 0;
  std::string balloon_, animation_;
};

// The characters of each thread that loads them, by id.
std::mutex charactersMutex;
// The pointers do not own. An entry must go before its character is destroyed, as
// endWin32GuideScenes follows them.
std::map<std::int32_t, std::pair<DWORD, Win32Character *>> liveCharacters;
std::atomic<std::int32_t> nextId{1};

// Unloaded while the screen was held, by id: still on the screen.
std::map<std::int32_t, std::unique_ptr<Win32Character>> heldCharacters;

// Takes the mutex itself, so the caller must not hold it.
void forgetCharacter(std::int32_t id) {
  std::lock_guard<std::mutex> lock(charactersMutex);
  liveCharacters.erase(id);
}

class Win32GuideServer : public GuideAgentServer {
public:
  ~Win32GuideServer() override {
    // Runs before mine_ is destroyed, while the pointers are still good.
    for (auto &entry : mine_)
      forgetCharacter(entry.first);
  }
  AgentResult loadDefault(std::int32_t &id) override {
    if (scenesEnding()) return agent_result::failed;
    auto character = std::make_unique<Win32Character>();
    if (!character->usable()) return agent_result::failed;
    id = nextId++;
    {
      std::lock_guard<std::mutex> lock(charactersMutex);
      liveCharacters[id] = {::GetCurrentThreadId(), character.get()};
    }
    mine_[id] = std::move(character);
    return agent_result::ok;
  }
  AgentResult loadFromFile(const std::string &, std::int32_t &id) override { return loadDefault(id); }
  AgentResult getCharacter(std::int32_t id, GuideCharacter *&character) override {
    const auto it = mine_.find(id);
    if (it == mine_.end()) return agent_result::invalidArgument;
    character = it->second.get();
    return agent_result::ok;
  }
  AgentResult unload(std::int32_t id) override {
    const auto it = mine_.find(id);
    if (it == mine_.end()) return agent_result::invalidArgument;
    // Held: it stays on the screen, and live, until it is released.
    if (holdsThisThread())
      heldCharacters[id] = std::move(it->second);
    else
      forgetCharacter(id);
    mine_.erase(it);
    return agent_result::ok;
  }

private:
  std::map<std::int32_t, std::unique_ptr<Win32Character>> mine_;
};

AgentResult createServer(std::unique_ptr<GuideAgentServer> &server) {
  server = std::make_unique<Win32GuideServer>();
  return agent_result::ok;
}

// Waits MS on the calling thread while its windows (the character's among
// them) keep being drawn and answering; ends early when the launcher quits.
void waitPumping(int ms) {
  const DWORD end = ::GetTickCount() + static_cast<DWORD>(std::max(ms, 0));
  for (;;) {
    const DWORD now = ::GetTickCount();
    // Read as signed, the difference survives a wrap of the tick count: an end of 5 seen 10 ticks
    // earlier still gives 10.
    const LONG left = static_cast<LONG>(end - now);
    if (left <= 0) return;
    const DWORD r =
        ::MsgWaitForMultipleObjectsEx(1, &endingEvent, static_cast<DWORD>(left), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r == WAIT_OBJECT_0) return;
    MSG msg;
    // Bounded by the deadline too: timer messages come again as soon as the
    // queue is empty.
    while (static_cast<LONG>(end - ::GetTickCount()) > 0 && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // Posted again, since taking it here would hide the quit from the thread's main message
      // loop.
      if (msg.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
}

} // namespace

void setWin32GuideVariant(Variant variant) { guideVariant = variant; }

void playWin32GuideScene(int event) {
  GuideSceneSetup setup;
  setup.variant = guideVariant;
  setup.characterPath = guideCharacterFile(setup.variant);
  setup.createServer = createServer;
  setup.wait = waitPumping;
  runGuideScene(event, setup);
}

void holdWin32GuideOnScreen() { holdingThread = ::GetCurrentThreadId(); }

void releaseWin32GuideFromScreen() {
  // The held windows can be destroyed only by the thread that made them.
  if (!holdsThisThread()) return;
  holdingThread = 0;
  for (auto &entry : heldCharacters)
    forgetCharacter(entry.first);
  heldCharacters.clear();
}

void endWin32GuideScenes() {
  // Held characters go with the rest.
  releaseWin32GuideFromScreen();
  ::SetEvent(endingEvent);
  // Characters of this thread go from the screen at once; those of other
  // threads go when their scene's wait returns.
  std::lock_guard<std::mutex> lock(charactersMutex);
  // The lock keeps other threads from destroying a character meanwhile. They may be waiting for
  // it, so their windows are hidden without waiting for them.
  for (auto &entry : liveCharacters) {
    if (entry.second.first == ::GetCurrentThreadId())
      entry.second.second->withdraw();
    else
      entry.second.second->hideFromElsewhere();
  }
}
