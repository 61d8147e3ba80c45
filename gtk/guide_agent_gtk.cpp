/*
 * Shows an animated guide character in a small window of its own and plays load, show, move,
 * speak, play and hide requests on it. A request made through a server or character object travels
 * by runOnGtkThread to GTK's thread, where the DesktopCharacter queues it, and a frame timer then
 * plays the queue in order. A request therefore returns once it is queued, not once it has played;
 * waitWithGtkRunning lets time pass meanwhile. The lists of characters and the hold flag belong to
 * GTK's thread, while the ending flag has its own mutex and cuts waits short on any thread.
 */
#include "gtk/guide_agent_gtk.h"

#include "platform/win_path.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// GTK is set up and run on the process's main thread.
bool onGtkThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// Set once the launcher quits: waits end early and no call waits for GTK's
// thread any more, which is then busy ending the program.
std::mutex endingMutex;
// Wakes threads asleep in waitWithGtkRunning. A thread in runOnGtkThread sleeps on its own call's
// condition instead, so it has to poll the flag.
std::condition_variable endingChanged;
// Goes from false to true once and is not reset, so a true answer from scenesEnding stays true
// after the lock is released.
bool ending = false;

bool scenesEnding() {
  std::lock_guard<std::mutex> lock(endingMutex);
  return ending;
}

// Runs FN on GTK's thread and returns its result: at once when called there,
// else through an idle callback the caller waits for. A main context that
// does not answer within ten seconds gives agent_result::timedOut.
AgentResult runOnGtkThread(std::function<AgentResult()> fn) {
  // Queuing from GTK's own thread would block the thread that has to run the callback, and the
  // call could then just time out.
  if (onGtkThread()) return fn();
  // Shared by the waiting caller and the idle callback. Both hold a shared_ptr, because a caller
  // that gives up returns before the callback has looked at the record.
  struct Call {
    std::function<AgentResult()> fn;
    std::mutex mutex;
    std::condition_variable changed;
    // Started and cancelled exclude each other, as both are decided under the mutex: either FN
    // starts and the caller stays until done, or the caller leaves and FN is not run. That is why
    // the functions passed in may capture the caller's locals by reference.
    bool started = false, done = false, cancelled = false;
    AgentResult result = agent_result::ok;
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  // The default priority is higher than the one idle callbacks normally get, so pending redraws do
  // not hold the call back.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto &c = **static_cast<std::shared_ptr<Call> *>(data);
        {
          std::lock_guard<std::mutex> lock(c.mutex);
          if (c.cancelled) return G_SOURCE_REMOVE;
          c.started = true;
        }
        // FN runs without the lock. The caller cannot leave by now, since started is set, and the
        // result is published together with done under the lock.
        const AgentResult r = c.fn();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.result = r;
        c.done = true;
        c.changed.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call), [](gpointer data) { delete static_cast<std::shared_ptr<Call> *>(data); });
  // Waits in short slices so that the launcher's quit is noticed at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock<std::mutex> lock(call->mutex);
  while (!call->done) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    // Just a call that has not started can be given up; once FN runs it may be using the caller's
    // stack, so neither the deadline nor the quit counts. This takes endingMutex while the call's
    // mutex is held, so new code must not take the two in the opposite order.
    if (!call->started && (late || scenesEnding())) {
      call->cancelled = true;
      return agent_result::timedOut;
    }
    call->changed.wait_for(lock, std::chrono::milliseconds(20)); // once started, it ends soon
  }
  return call->result;
}

// Channels run from 0 to 1, as cairo takes them.
struct Colour {
  double r, g, b;
};

// The defaults are the look loadDefault shows; a description file replaces just the values it
// names.
struct Appearance {
  std::string name = "Drovik";
  Colour body{0.42, 0.31, 0.78};
  Colour hat{0.95, 0.63, 0.13};
};

// Reads seven characters, a '#' and three pairs of hex digits: "#FF8000" gives 255, 128 and 0, so
// 1.0, about 0.502 and 0. OUT is written at the end, so a failure leaves it as it was.
bool parseColour(const std::string &text, Colour &out) {
  if (text.size() != 7 || text[0] != '#') return false;
  unsigned v[3];
  for (int i = 0; i < 3; ++i) {
    const std::string part = text.substr(1 + 2 * i, 2);
    char *end = nullptr;
    v[i] = static_cast<unsigned>(std::strtoul(part.c_str(), &end, 16));
    // The number must use up both characters: for "1G" strtoul stops at the G and the text is
    // refused.
    if (*end != '\0') return false;
  }
  out = {v[0] / 255.0, v[1] / 255.0, v[2] / 255.0};
  return true;
}

// A text of nothing but blanks gives an empty string, which readDescription relies on to skip
// blank lines. Taking off '\r' lets it read files with Windows line ends.
std::string trim(const std::string &s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Reads "key = value" lines into OUT. Unknown keys are passed over, but a line without '=' or a
// bad value fails the whole file; values read before that line are already in OUT, so the caller
// has to drop it on failure.
AgentResult readDescription(const std::string &path, Appearance &out) {
  std::ifstream in(platform::nativePath(path));
  if (!in) return agent_result::fileNotFound;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    // Only a '#' at the start of a line makes a comment, so a colour value such as "body =
    // #102030" is still read.
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return agent_result::invalidData;
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "name") {
      if (value.empty()) return agent_result::invalidData;
      out.name = value;
    } else if (key == "body" || key == "hat") {
      if (!parseColour(value, key == "body" ? out.body : out.hat)) return agent_result::invalidData;
    }
  }
  return agent_result::ok;
}

// Says TEXT aloud where a speech synthesiser is installed; never waits for it.
void sayAloud(const std::string &text) {
  // The variable's presence is enough to silence the voice, even with an empty value.
  if (std::getenv("PELORA_GUIDE_QUIET")) return;
  gchar *program = g_find_program_in_path("espeak-ng");
  if (!program) return;
  gchar *argv[] = {program, const_cast<gchar *>("-v"), const_cast<gchar *>("en-us"), const_cast<gchar *>(text.c_str()),
                   nullptr};
  // With no error pointer given, a failed start is ignored. GLib reaps the child itself because
  // the flags do not ask to leave that to the caller.
  g_spawn_async(nullptr, argv, nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                nullptr, nullptr);
  g_free(program);
}

constexpr int kWidth = 230, kHeight = 250;
// The strip at the top for the balloon: the bubble is 92 - 18 = 74 pixels high, from 4 to 78, and
// its tail reaches down to 94.
constexpr int kBalloonHeight = 92;
// About 30 frames a second. It is also the step in which the end of a timed request is noticed.
constexpr int kFrameMs = 33;

// One character on the screen. Lives and is used on GTK's thread only.
class DesktopCharacter {
public:
  enum class Kind { Show, Move, Speak, Play, Hide };
  // Text serves Speak and Play, x and y serve Move. A duration of 0 makes the request finish in
  // the same call that starts it.
  struct Request {
    Kind kind;
    std::string text;
    int x = 0, y = 0;
    int durationMs = 0;
  };

  // Builds the window but leaves it hidden until the first Show. The timer runs from here to the
  // destructor, also while the window is hidden.
  explicit DesktopCharacter(Appearance look) : look_(std::move(look)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), look_.name.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
    // Keeps the guide from taking the keyboard away from the window the user is working in.
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_widget_set_size_request(window_, kWidth, kHeight);
    GdkScreen *screen = gtk_widget_get_screen(window_);
    GdkVisual *rgba = gdk_screen_get_rgba_visual(screen);
    // See-through pixels need both a visual with alpha and a running compositor. Without them draw
    // paints a pale solid background instead.
    transparent_ = rgba && gdk_screen_is_composited(screen);
    // The visual has to be set before the window is realized, so it is chosen here and not at the
    // first Show.
    if (transparent_) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    area_ = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window_), area_);
    g_signal_connect(area_, "draw", G_CALLBACK(+[](GtkWidget *, cairo_t *cr, gpointer self) -> gboolean {
                       static_cast<DesktopCharacter *>(self)->draw(cr);
                       return TRUE;
                     }),
                     this);
    gtk_window_move(GTK_WINDOW(window_), x_, y_);
    start_ = g_get_monotonic_time();
    tick_ = g_timeout_add(
        kFrameMs,
        [](gpointer self) -> gboolean {
          static_cast<DesktopCharacter *>(self)->advance();
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  ~DesktopCharacter() {
    // The timer holds a bare pointer to this object, so it goes first. The drawing area is a child
    // of the window and is destroyed with it.
    g_source_remove(tick_);
    gtk_widget_destroy(window_);
  }

  // Takes the character off the screen for good (the launcher is quitting).
  void withdraw() {
    // Emptying the queue and clearing busy_ keep the next tick from going on to a waiting Show,
    // which would bring the window back.
    queue_.clear();
    busy_ = false;
    gtk_widget_hide(window_);
  }

  // When nothing is playing the request starts inside this call; otherwise advance reaches it
  // after the ones before it.
  void enqueue(Request r) {
    queue_.push_back(std::move(r));
    if (!busy_) next();
  }

  GuideWindowSnapshot snapshot() const {
    GuideWindowSnapshot s;
    s.loaded = true;
    s.shown = gtk_widget_get_visible(window_) && gtk_widget_get_mapped(window_);
    gtk_window_get_position(GTK_WINDOW(window_), &s.x, &s.y);
    s.width = kWidth;
    s.height = kHeight;
    // The text stays after a Speak has ended, until the next Speak or Hide, so a text here does
    // not mean the character is still talking. The animation's name, in contrast, goes when its
    // Play ends.
    s.balloonText = balloon_;
    s.animation = animation_;
    s.name = look_.name;
    return s;
  }

private:
  double nowMs() const { return (g_get_monotonic_time() - start_) / 1000.0; }
  // The played share of the current request, from 0 to 1: 150 ms into a 300 ms Show gives 0.5. A
  // duration of 0 counts as finished, which also avoids dividing by it.
  double progress() const {
    if (current_.durationMs <= 0) return 1;
    return std::min(1.0, (nowMs() - begunMs_) / current_.durationMs);
  }

  // Starts the next waiting request and calls advance, which calls back here when that request is
  // already over. A row of zero-length requests is thus finished in one go, without waiting for
  // the timer.
  void next() {
    // On an empty queue current_ keeps the finished request, so code that reads current_ checks
    // busy_ first.
    busy_ = !queue_.empty();
    if (!busy_) return;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    begunMs_ = nowMs();
    switch (current_.kind) {
    case Kind::Show:
      gtk_window_move(GTK_WINDOW(window_), x_, y_);
      gtk_widget_show_all(window_);
      break;
    case Kind::Move:
      // The start point is kept apart because x_ and y_ change with each frame, while the path is
      // worked out from where it began.
      fromX_ = x_;
      fromY_ = y_;
      break;
    case Kind::Speak:
      balloon_ = current_.text;
      sayAloud(current_.text);
      break;
    case Kind::Play:
      animation_ = current_.text;
      break;
    case Kind::Hide:
      // The balloon goes at once, the figure shrinks while the request plays, and advance hides
      // the window at the end.
      balloon_.clear();
      break;
    }
    advance();
  }

  void advance() {
    if (busy_) {
      const double p = progress();
      if (current_.kind == Kind::Move) {
        // Moves in a straight line: from 100 to 200 with a quarter played gives 125. At p = 1 it
        // lands exactly on the target.
        x_ = static_cast<int>(std::lround(fromX_ + (current_.x - fromX_) * p));
        y_ = static_cast<int>(std::lround(fromY_ + (current_.y - fromY_) * p));
        gtk_window_move(GTK_WINDOW(window_), x_, y_);
      }
      // The closing steps look at current_, so they must come before next, which replaces it.
      if (p >= 1) {
        if (current_.kind == Kind::Hide) gtk_widget_hide(window_);
        if (current_.kind == Kind::Play) animation_.clear();
        next();
      }
    }
    // Redraws even when no request is playing, since an idle figure still breathes and blinks.
    if (gtk_widget_get_visible(window_)) gtk_widget_queue_draw(area_);
  }

  void draw(cairo_t *cr) {
    cairo_save(cr);
    // SOURCE replaces the old pixels, alpha included. With cairo's default operator a fully
    // transparent colour would change nothing and the frames would pile up.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (transparent_)
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
    else
      cairo_set_source_rgb(cr, 0.90, 0.93, 0.98);
    cairo_paint(cr);
    cairo_restore(cr);
    if (!balloon_.empty()) drawBalloon(cr);
    drawFigure(cr);
  }

  void drawBalloon(cairo_t *cr) {
    const double x = 6, y = 4, w = kWidth - 12, h = kBalloonHeight - 18, r = 12;
    // The outline runs clockwise from the top right corner; cairo joins the arcs with straight
    // lines, and the tail is put into the bottom edge between the two lower corners.
    cairo_new_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_line_to(cr, kWidth / 2.0 + 14, y + h);
    cairo_line_to(cr, kWidth / 2.0 - 4, y + h + 16); // the tail, towards the figure
    cairo_line_to(cr, kWidth / 2.0 - 6, y + h);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 1.5 * M_PI);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 1, 1, 0.94);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);

    PangoLayout *layout = gtk_widget_create_pango_layout(area_, balloon_.c_str());
    PangoFontDescription *font = pango_font_description_from_string("Sans 10");
    pango_layout_set_font_description(layout, font);
    // Pango counts in units of 1/PANGO_SCALE pixel. The width is 218 - 20 = 198 pixels, which
    // leaves 10 on either side and fits the x + 10 below.
    pango_layout_set_width(layout, static_cast<int>((w - 20) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    int tw = 0, th = 0;
    // Measured after font, width and wrapping are set, as the height depends on them; it centres
    // the text vertically in the bubble.
    pango_layout_get_pixel_size(layout, &tw, &th);
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);
    cairo_move_to(cr, x + 10, y + (h - th) / 2);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
  }

  // Fills a five-pointed star in the current colour: ten points 36 degrees apart, starting at the
  // top, alternating between the full radius and 0.45 of it.
  static void star(cairo_t *cr, double cx, double cy, double r) {
    cairo_new_path(cr);
    for (int i = 0; i < 10; ++i) {
      const double a = -M_PI / 2 + i * M_PI / 5, rr = i % 2 ? r * 0.45 : r;
      cairo_line_to(cr, cx + rr * std::cos(a), cy + rr * std::sin(a));
    }
    cairo_close_path(cr);
    cairo_fill(cr);
  }

  // Works out the whole pose anew for each frame from the clock, the animation's name and the
  // progress, so no drawing state has to be kept between frames.
  void drawFigure(cairo_t *cr) {
    const double t = nowMs() / 1000.0;
    const double p = busy_ ? progress() : 1;
    const std::string &a = animation_;
    double scale = 1;
    if (busy_ && current_.kind == Kind::Show) scale = 0.3 + 0.7 * p;
    if (busy_ && current_.kind == Kind::Hide) scale = 1 - 0.7 * p;
    double lift = 0;
    double leftArm = 0.35, rightArm = 0.35; // 0 down, 1 straight up
    if (a == "GetAttention") {
      lift = 14 * std::fabs(std::sin(t * 7));
      leftArm = rightArm = 0.8 + 0.2 * std::sin(t * 14);
    } else if (a == "GetAttentionContinued") {
      lift = 8 * std::fabs(std::sin(t * 9));
      leftArm = 0.9 + 0.1 * std::sin(t * 18);
      rightArm = 0.9 - 0.1 * std::sin(t * 18);
    } else if (a == "GetAttentionReturn") {
      // Lowers the arms from 0.9 to 0.35, the resting value, so there is no jump when the
      // animation ends.
      leftArm = rightArm = 0.9 - 0.55 * p;
    } else if (a == "Announce" || a == "DoMagic1") {
      rightArm = 0.95;
    } else if (a == "Congratulate_2") {
      leftArm = rightArm = 1;
      lift = 10 * std::fabs(std::sin(t * 6));
    } else if (a == "DoMagic2") {
      leftArm = rightArm = 0.75;
    } else if (a == "Suggest") {
      rightArm = 0.7;
    } else if (!a.empty()) {
      // A name without a pose of its own, "Processing" among them, gets a small hop instead of an
      // error.
      lift = 6 * std::fabs(std::sin(t * 8));
    } else {
      lift = 2 * std::sin(t * 2.2); // breathing
    }

    const double cx = kWidth / 2.0, base = kHeight - 14.0;
    cairo_save(cr);
    // Puts the origin at the figure's feet, with negative y above them. Scaling after this move
    // makes the figure grow and shrink from the ground, not from the window's corner.
    cairo_translate(cr, cx, base);
    cairo_scale(cr, scale, scale);
    cairo_translate(cr, 0, -lift);

    // Shadow, body, arms.
    cairo_save(cr);
    // Takes the lift back out, so the shadow stays on the ground while the figure hops.
    cairo_translate(cr, 0, lift + 4);
    cairo_scale(cr, 1, 0.25);
    cairo_arc(cr, 0, 0, 34, 0, 2 * M_PI);
    // Restoring brings back the unsquashed coordinates but keeps the path, so the fill below still
    // gets the flat ellipse.
    cairo_restore(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.18);
    cairo_fill(cr);

    const double bodyY = -52;
    cairo_set_line_width(cr, 7);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_source_rgb(cr, look_.body.r * 0.8, look_.body.g * 0.8, look_.body.b * 0.8);
    for (int side : {-1, 1}) {
      const double raise = side < 0 ? leftArm : rightArm;
      // Since y grows downwards, 90 degrees points down. A raise of 0 gives that, 0.35 gives about
      // 30 degrees below level, and 1 gives -81 degrees, almost straight up.
      const double angle = M_PI / 2 - raise * M_PI * 0.95; // from down to up
      const double sx = side * 34, sy = bodyY - 4;
      const double hx = sx + side * 30 * std::cos(angle), hy = sy + 30 * std::sin(angle);
      cairo_move_to(cr, sx, sy);
      cairo_line_to(cr, hx, hy);
      cairo_stroke(cr);
      if (side > 0 && (a == "DoMagic1" || a == "DoMagic2")) { // the wand and its sparks
        cairo_set_source_rgb(cr, 0.2, 0.15, 0.1);
        cairo_set_line_width(cr, 3);
        cairo_move_to(cr, hx, hy);
        cairo_line_to(cr, hx + 10, hy - 22);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 1, 0.85, 0.2);
        const double grow = a == "DoMagic1" ? 4 + 8 * p : 10;
        star(cr, hx + 10, hy - 24, grow);
        cairo_set_line_width(cr, 7);
        cairo_set_source_rgb(cr, look_.body.r * 0.8, look_.body.g * 0.8, look_.body.b * 0.8);
      }
      if (side > 0 && a == "Announce") { // a little horn
        cairo_set_source_rgb(cr, 0.95, 0.75, 0.2);
        cairo_move_to(cr, hx, hy);
        cairo_line_to(cr, hx + 22, hy - 12);
        cairo_line_to(cr, hx + 22, hy + 6);
        cairo_close_path(cr);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, look_.body.r * 0.8, look_.body.g * 0.8, look_.body.b * 0.8);
      }
    }

    // The body is painted after the arms so that it covers their inner ends.
    cairo_save(cr);
    cairo_translate(cr, 0, bodyY);
    cairo_scale(cr, 1, 1.15);
    cairo_arc(cr, 0, 0, 38, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_set_source_rgb(cr, look_.body.r, look_.body.g, look_.body.b);
    cairo_fill(cr);

    // Hat with a star.
    cairo_set_source_rgb(cr, look_.hat.r, look_.hat.g, look_.hat.b);
    cairo_move_to(cr, -30, bodyY - 30);
    cairo_line_to(cr, 6, bodyY - 92);
    cairo_line_to(cr, 30, bodyY - 30);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    star(cr, 8, bodyY - 56, 7);

    // Eyes (blinking now and then) and mouth (moving while the balloon talks).
    const bool blink = std::fmod(t, 3.7) < 0.12;
    for (int side : {-1, 1}) {
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_save(cr);
      cairo_translate(cr, side * 13, bodyY - 10);
      cairo_scale(cr, 1, blink ? 0.15 : 1);
      cairo_arc(cr, 0, 0, 8, 0, 2 * M_PI);
      cairo_restore(cr);
      cairo_fill(cr);
      if (!blink) {
        cairo_set_source_rgb(cr, 0.08, 0.08, 0.12);
        cairo_arc(cr, side * 13 + 2, bodyY - 9, 3.5, 0, 2 * M_PI);
        cairo_fill(cr);
      }
    }
    // The mouth follows the Speak request's duration, which is estimated from the text, and not
    // the sound of the voice.
    const bool talking = busy_ && current_.kind == Kind::Speak;
    cairo_set_source_rgb(cr, 0.15, 0.05, 0.1);
    if (talking) {
      cairo_save(cr);
      cairo_translate(cr, 0, bodyY + 14);
      cairo_scale(cr, 1, 0.3 + 0.7 * std::fabs(std::sin(t * 12)));
      cairo_arc(cr, 0, 0, 8, 0, 2 * M_PI);
      cairo_restore(cr);
      cairo_fill(cr);
    } else {
      cairo_set_line_width(cr, 2.5);
      cairo_arc(cr, 0, bodyY + 8, 10, 0.2 * M_PI, 0.8 * M_PI);
      cairo_stroke(cr);
    }

    // What the animation adds around the figure.
    if (a == "Processing") {
      for (int i = 0; i < 8; ++i) {
        const double ang = t * 5 + i * M_PI / 4;
        // The dots get more opaque from first to last, 0.3 up to about 0.91, which makes the ring
        // look as if it turns.
        cairo_set_source_rgba(cr, 0.2, 0.5, 0.9, 0.3 + 0.7 * i / 8.0);
        cairo_arc(cr, 52 + 12 * std::cos(ang), bodyY - 60 + 12 * std::sin(ang), 3, 0, 2 * M_PI);
        cairo_fill(cr);
      }
    } else if (a == "Suggest") {
      cairo_set_source_rgba(cr, 1, 0.9, 0.3, 0.5 + 0.5 * std::fabs(std::sin(t * 4)));
      cairo_arc(cr, -50, bodyY - 70, 11, 0, 2 * M_PI);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
      cairo_rectangle(cr, -55, bodyY - 59, 10, 6);
      cairo_fill(cr);
    } else if (a == "Congratulate_2") {
      for (int i = 0; i < 14; ++i) {
        // Each piece keeps its own column and falls 60 units a second, starting again at the top
        // after 150. Piece 5, for example, stays at -90 + (185 mod 180) = -85.
        const double fx = -90 + std::fmod(i * 37.0, 180.0), fy = std::fmod(t * 60 + i * 23.0, 150.0) - 160;
        cairo_set_source_rgb(cr, (i % 3) == 0, (i % 3) == 1 ? 0.8 : 0.3, (i % 3) == 2);
        cairo_rectangle(cr, fx, fy, 5, 3);
        cairo_fill(cr);
      }
    } else if (a == "DoMagic2") {
      for (int i = 0; i < 10; ++i) {
        const double ang = i * M_PI / 5, rr = 20 + 60 * p;
        cairo_set_source_rgba(cr, 1, 0.8, 0.2, 1 - 0.6 * p);
        star(cr, rr * std::cos(ang), bodyY - 20 + rr * std::sin(ang), 6);
      }
    } else if (a == "Announce" || a == "GetAttention" || a == "GetAttentionContinued") {
      cairo_set_source_rgb(cr, 0.85, 0.15, 0.1);
      cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
      cairo_set_font_size(cr, 20);
      cairo_move_to(cr, -62, bodyY - 50 - 4 * std::sin(t * 10));
      cairo_show_text(cr, "!");
    }
    cairo_restore(cr);
  }

  Appearance look_;
  GtkWidget *window_ = nullptr;
  GtkWidget *area_ = nullptr;
  bool transparent_ = false;
  guint tick_ = 0;
  gint64 start_ = 0;
  std::deque<Request> queue_;
  Request current_{Kind::Show, {}};
  bool busy_ = false;
  double begunMs_ = 0;
  // The place last asked for. The snapshot asks GTK for the window's position instead, as a window
  // manager may put it elsewhere.
  int x_ = 0, y_ = 0, fromX_ = 0, fromY_ = 0;
  std::string balloon_, animation_;
};

// The most recently loaded character, for guideWindowSnapshot, and every
// character on the screen. GTK's thread.
DesktopCharacter *latest = nullptr;
// Owns nothing. Held characters stay in it, so endGuideScenes can still take them off the screen.
std::set<DesktopCharacter *> liveCharacters;
// While the screen is held (start-up, until the window shows), characters
// keep their place: a Hide leaves them standing and an unloaded character's
// window stays, waiting in HELDCHARACTERS. GTK's thread only.
bool holdingScreen = false;
// Owns its characters: their server has let go of them, and releaseGuideFromScreen deletes them.
std::vector<DesktopCharacter *> heldCharacters;

// How long each request plays, in milliseconds.
int playTime(const std::string &animation) {
  if (animation == "Processing") return 1800;
  if (animation == "DoMagic1" || animation == "DoMagic2") return 1400;
  if (animation == "GetAttentionReturn") return 600;
  return 1100;
}

// Passes calls on to a character it does not own, so it must not be used after that character is
// unloaded.
class GtkCharacterHandle : public GuideCharacter {
public:
  explicit GtkCharacterHandle(DesktopCharacter *c) : c_(c) {}
  AgentResult setLanguage(std::uint16_t id) override {
    // The balloon speaks English; other languages are refused as unsupported.
    return id == kGuideLanguageEnglishUs ? agent_result::ok : agent_result::invalidArgument;
  }
  AgentResult show(bool fast) override { return queue({DesktopCharacter::Kind::Show, {}, 0, 0, fast ? 0 : 300}); }
  AgentResult moveTo(int x, int y, int speed) override {
    // The speed is used as the move's duration in milliseconds; 0 or less makes the character
    // jump.
    return queue({DesktopCharacter::Kind::Move, {}, x, y, std::max(0, speed)});
  }
  AgentResult speak(const std::string &text) override {
    // Time to read the text: "Hello" gets 900 + 5 * 55 = 1175 ms. It counts bytes, so a letter of
    // several UTF-8 bytes adds more.
    return queue({DesktopCharacter::Kind::Speak, text, 0, 0, 900 + 55 * static_cast<int>(text.size())});
  }
  AgentResult play(const std::string &animation) override {
    return queue({DesktopCharacter::Kind::Play, animation, 0, 0, playTime(animation)});
  }
  AgentResult hide(bool fast) override {
    // The hold flag is read inside the function because it belongs to GTK's thread. A Hide skipped
    // this way still reports ok.
    return runOnGtkThread([this, fast] {
      // Held: the character stays on the screen until it is released.
      if (!holdingScreen) c_->enqueue({DesktopCharacter::Kind::Hide, {}, 0, 0, fast ? 0 : 300});
      return agent_result::ok;
    });
  }

private:
  AgentResult queue(DesktopCharacter::Request r) {
    return runOnGtkThread([this, &r] {
      c_->enqueue(std::move(r));
      return agent_result::ok;
    });
  }
  DesktopCharacter *c_;
};

// Gives out characters by number. The mutex guards the table of numbers, while the characters
// themselves are made, used and deleted on GTK's thread.
class GtkGuideServer : public GuideAgentServer {
public:
  ~GtkGuideServer() override {
    // During a hold the windows pass to heldCharacters here and so outlive the server.
    runOnGtkThread([this] {
      for (auto &entry : loaded_)
        dropOnGtkThread(entry.second);
      loaded_.clear();
      return agent_result::ok;
    });
  }
  AgentResult loadDefault(std::int32_t &id) override { return load(Appearance{}, id); }
  AgentResult loadFromFile(const std::string &path, std::int32_t &id) override {
    Appearance look;
    const AgentResult r = readDescription(path, look);
    return agentFailed(r) ? r : load(look, id);
  }
  // The server keeps ownership of the handle it returns, which lasts until that number is unloaded
  // or the server ends.
  AgentResult getCharacter(std::int32_t id, GuideCharacter *&character) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = loaded_.find(id);
    if (it == loaded_.end()) return agent_result::invalidArgument;
    character = it->second.handle.get();
    return agent_result::ok;
  }
  AgentResult unload(std::int32_t id) override {
    // The entry is taken out under the lock and dropped after it is released, so GTK's thread is
    // not waited for with the mutex held. A second unload of the same number finds nothing and is
    // refused.
    Loaded gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = loaded_.find(id);
      if (it == loaded_.end()) return agent_result::invalidArgument;
      gone = std::move(it->second);
      loaded_.erase(it);
    }
    return runOnGtkThread([&] {
      dropOnGtkThread(gone);
      return agent_result::ok;
    });
  }

private:
  struct Loaded {
    DesktopCharacter *character = nullptr;
    std::unique_ptr<GtkCharacterHandle> handle;
  };
  static void dropOnGtkThread(Loaded &l) {
    // Hands the character over instead of deleting it. It stays in latest and liveCharacters, so
    // snapshots and the final withdrawal still reach it.
    if (holdingScreen && l.character) {
      heldCharacters.push_back(l.character);
      l.character = nullptr;
      return;
    }
    // Cleared before the delete so that guideWindowSnapshot does not read a freed character; an
    // older one does not take its place.
    if (latest == l.character) latest = nullptr;
    liveCharacters.erase(l.character);
    delete l.character;
    l.character = nullptr;
  }
  AgentResult load(const Appearance &look, std::int32_t &id) {
    DesktopCharacter *made = nullptr;
    const AgentResult r = runOnGtkThread([&] {
      // No new window may appear after endGuideScenes has withdrawn the existing ones.
      if (scenesEnding()) return agent_result::failed;
      made = new DesktopCharacter(look);
      latest = made;
      liveCharacters.insert(made);
      return agent_result::ok;
    });
    if (agentFailed(r)) return r;
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers count up from 1, and one that was unloaded is not given out again.
    id = nextId_++;
    loaded_[id] = Loaded{made, std::make_unique<GtkCharacterHandle>(made)};
    return agent_result::ok;
  }
  std::mutex mutex_;
  std::map<std::int32_t, Loaded> loaded_;
  std::int32_t nextId_ = 1;
};

} // namespace

// GTK is set up here just when called on its own thread; another thread needs the display to be
// open already. On failure SERVER is left as it was.
AgentResult createGtkGuideServer(std::unique_ptr<GuideAgentServer> &server) {
  if (onGtkThread()) {
    // Before the launcher's window exists GTK may not be set up yet.
    if (!gdk_display_get_default() && !gtk_init_check(nullptr, nullptr)) return agent_result::serverUnavailable;
  } else if (!gdk_display_get_default()) {
    return agent_result::serverUnavailable;
  }
  server = std::make_unique<GtkGuideServer>();
  return agent_result::ok;
}

// Lets MS milliseconds pass, or fewer when the launcher quits. On GTK's thread it runs the main
// loop meanwhile, so other callbacks can run inside this call and the caller must be ready for
// that.
void waitWithGtkRunning(int ms) {
  if (ms <= 0) return;
  if (!onGtkThread()) {
    std::unique_lock<std::mutex> lock(endingMutex);
    // The condition ends the wait at once when the quit was flagged before it began, and keeps a
    // stray wake-up from cutting it short.
    endingChanged.wait_for(lock, std::chrono::milliseconds(ms), [] { return ending; });
    return;
  }
  bool over = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(ms),
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &over);
  // Each round may block until some event arrives; the timer makes sure that one does when the
  // time is up.
  while (!over && !scenesEnding())
    g_main_context_iteration(nullptr, TRUE);
  // An unfired timer still points at the local flag and must go before this returns. One that has
  // fired has removed itself, and GLib would complain about a second removal.
  if (!over) g_source_remove(timer);
}

void endGuideScenes() {
  {
    std::lock_guard<std::mutex> lock(endingMutex);
    ending = true;
  }
  endingChanged.notify_all();
  // Windows may be touched on GTK's thread only, so a call from elsewhere just sets the flag and
  // ends the waits.
  if (onGtkThread())
    for (DesktopCharacter *c : liveCharacters)
      c->withdraw();
}

// Affects hides and unloads that come later; a character already hidden is not brought back.
void holdGuideOnScreen() { holdingScreen = true; }

// Deletes the characters whose unload was put off. Those still loaded stay as they are, and a Hide
// skipped during the hold is not made up for. With nothing held it changes nothing, so it can be
// called before every message box.
void releaseGuideFromScreen() {
  holdingScreen = false;
  for (DesktopCharacter *c : heldCharacters) {
    if (latest == c) latest = nullptr;
    liveCharacters.erase(c);
    delete c;
  }
  heldCharacters.clear();
}

// Gives a default snapshot when no character is loaded. It reads the window directly and so
// belongs on GTK's thread.
GuideWindowSnapshot guideWindowSnapshot() { return latest ? latest->snapshot() : GuideWindowSnapshot{}; }
