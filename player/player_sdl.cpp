// The player's main loop over SDL2 events, the display buffer and the playback engine.
#include <SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kepmem.h"
#include "platform/message.h"
#include "playback/display_buffer.h"
#include "player/closing_picture.h"
#include "player/layout.h"
#include "player/player.h"
#include "player/window.h"

namespace vell {
namespace {

constexpr char kErrorTitle[] = "Vell Error";
constexpr char kErrorOpeningFile[] = "Error opening file.";
constexpr char kErrorOpeningProgram[] = "Error opening EXE file.";
constexpr uint32_t kCopyAll = 0x80000000u;  // convert the whole picture, not only its changes

class Player {
 public:
  Player(const PlayerSettings& st, const std::vector<std::string>& files, const PlayerOptions& o)
      : st_(st), place_(st), list_(files), o_(o), e_(*o.engine), window_(o.window) {}

  PlayerResult Run();

 private:
  // Files.
  bool OpenFile(size_t index);
  DecoderHandle* OpenSource(const FileEntry& entry, uint32_t flags, bool* own_program);
  bool ShowFile();
  void CloseVideo();
  void FinishFile();
  void StartClosingPicture();
  bool OpenBuffer(uint32_t width, uint32_t height, uint32_t flags);
  // The loop.
  void Step();
  void ShowFrame();
  void DrawStatistics();
  void Sleep();
  void HandleEvent(const SDL_Event& e);
  void HandleKey(SDL_Keycode key);
  void TakeSummary();
  void Quit();
  void DestroyWindow();
  void Fail(const char* text);

  const PlayerSettings& st_;
  PlayerSettings place_;  // the settings with the position carried from file to file
  std::vector<std::string> list_;
  const PlayerOptions& o_;
  const PlayerEngine& e_;
  SDL_Window* window_;
  PlayerResult result_;

  size_t next_ = 0;        // the next file of the list
  int32_t repeat_ = 1;     // playlist passes left (0: forever)
  int32_t per_file_ = 1;   // plays of each file (0: forever)
  int32_t plays_left_ = 1;
  // A shown window counts as focused until the window system says otherwise (a headless
  // run never hears of focus at all).
  bool user_paused_ = false, has_focus_ = true, end_requested_ = false;
  int quit_ = 0;           // 1 quit requested, 2 quit during the closing picture
  bool closing_ = false;
  uint32_t closing_end_ = 0;
  int32_t pending_ = 0;    // milliseconds of sleep owed
  bool statistics_ = false;
  bool ended_ = false;     // the window is gone: the quit message
  StatisticsFont font_;
  std::string shown_statistics_;
  Placement placement_{};

  DecoderHandle* video_ = nullptr;
  DisplayBuffer* buffer_ = nullptr;
  int source_fd_ = -1;     // the file of an offset entry
  DecoderMemoryImage closing_image_{kClosingPicture, kClosingPictureSize};

  std::string summary_;
  uint32_t frames_played_ = 0;
  bool summary_taken_ = false;
};

void Player::Fail(const char* text) {
  if (window_) SDL_HideWindow(window_);
  PlatformMessageBox(text, kErrorTitle, MESSAGE_ERROR);
  result_.status = 1;
  DestroyWindow();
}

// The window is closed by the user: the summary covers what was played so far.
void Player::Quit() {
  if (!summary_taken_) TakeSummary();
  DestroyWindow();
}

void Player::DestroyWindow() {
  if (!window_) return;
  // Buffers draw on the window: they go first.
  DisplayBufferClose(buffer_);
  buffer_ = nullptr;
  SDL_DestroyWindow(window_);
  window_ = nullptr;
  ended_ = true;
}

DecoderHandle* Player::OpenSource(const FileEntry& entry, uint32_t flags, bool* own_program) {
  *own_program = entry.kind == ENTRY_OWN_OFFSET;
  if (entry.kind == ENTRY_PLAIN) return e_.open(e_.context, entry.path.c_str(), flags & ~(OPEN_FILE_HANDLE | OPEN_MEMORY));
  // An offset entry: the player opens the file and hands it over positioned at the movie.
  const char* failure = *own_program ? kErrorOpeningProgram : kErrorOpeningFile;
  const char* path = *own_program ? "/proc/self/exe" : entry.path.c_str();
  if (source_fd_ >= 0) close(source_fd_);
  source_fd_ = open(path, O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (source_fd_ < 0 || fstat(source_fd_, &info) != 0 || entry.offset >= uint64_t(info.st_size) ||
      lseek(source_fd_, off_t(entry.offset), SEEK_SET) != off_t(entry.offset)) {
    SetDecoderError(failure);
    return nullptr;
  }
  int fd = source_fd_;
  return e_.open(e_.context, &fd, (flags | OPEN_FILE_HANDLE) & ~OPEN_MEMORY);
}

bool Player::OpenFile(size_t index) {
  const FileEntry entry = ParseFileEntry(list_[index]);
  if (entry.kind != ENTRY_OWN_OFFSET && o_.reminder &&
      RunUpdateReminder(Today(), *o_.reminder) == REMINDER_ACCEPTED) {
    result_.status = 1;
    DestroyWindow();
    return false;
  }
  e_.presets(e_.context, st_);
  bool own = false;
  video_ = OpenSource(entry, st_.open_flags, &own);
  if (!video_) {
    Fail(GetDecoderError());
    return false;
  }
  // The size the picture is shown at, against the screen (the /D size when given).
  uint32_t screen_w = st_.screen_width, screen_h = st_.screen_height;
  if (!st_.full_screen) {
    SDL_DisplayMode mode;
    int display = std::max(0, SDL_GetWindowDisplayIndex(window_));
    if (SDL_GetDesktopDisplayMode(display, &mode) == 0) screen_w = uint32_t(mode.w), screen_h = uint32_t(mode.h);
  }
  const bool forced_none = st_.display_option_given && st_.display_option == 7;
  const uint32_t code = forced_none ? 7 : (video_->open_flags & OPEN_SCALE_CODE) >> OPEN_SCALE_SHIFT;
  DisplayPlan plan = PlanDisplay(place_, video_->width, video_->height, code, screen_w, screen_h);
  if (plan.option) {
    // The converter doubles the picture: the video is opened again with the display option,
    // so that its size, copies and changed areas all follow it.
    e_.close(e_.context, video_);
    e_.presets(e_.context, st_);
    video_ = OpenSource(entry, (st_.open_flags & ~OPEN_SCALE_CODE) | plan.option << OPEN_SCALE_SHIFT, &own);
    if (!video_) {
      Fail(GetDecoderError());
      return false;
    }
  }
  uint32_t flags = st_.blit_style | plan.scale_bits | (st_.full_screen ? DISPLAY_FULL_SCREEN : 0);
  if (!OpenBuffer(plan.open_width, plan.open_height, flags)) return false;
  DisplayBufferSetScale(buffer_, plan.target_width, plan.target_height);
  plays_left_ = per_file_;
  return ShowFile();
}

bool Player::OpenBuffer(uint32_t width, uint32_t height, uint32_t flags) {
  // A buffer kept from the previous file stays until the new one is open (so that a
  // changed display mode carries over); if the new one cannot be opened beside it, the
  // kept one is closed and the open tried again.
  DisplayBuffer* kept = buffer_;
  buffer_ = DisplayBufferOpen(window_, width, height, flags);
  if (!buffer_ && kept) {
    DisplayBufferClose(kept);
    kept = nullptr;
    buffer_ = DisplayBufferOpen(window_, width, height, flags);
  }
  DisplayBufferClose(kept);
  if (!buffer_) {
    std::string text = DisplayBufferError();
    CloseVideo();
    Fail(text.c_str());
    return false;
  }
  return true;
}

bool Player::ShowFile() {
  WindowGeometry g{buffer_->scaled_width, buffer_->scaled_height, buffer_->border_left, buffer_->border_top,
                   buffer_->border_right, buffer_->border_bottom, buffer_->screen_width, buffer_->screen_height,
                   statistics_ ? font_.line_height : 0, statistics_ ? font_.sample_width : 0};
  // A full-screen window is the screen: the picture is placed in it as with /R.
  const bool full_screen = SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN;
  PlayerSettings place = place_;
  place.black_background = place.black_background || full_screen;
  placement_ = PlaceWindow(place, g);
  if (!full_screen) {
    SDL_SetWindowSize(window_, int(placement_.client_width), int(placement_.client_height));
    int32_t x = placement_.window_x, y = placement_.window_y;
    if (!placement_.covers_screen) DisplayBufferCheckPosition(buffer_, &x, &y);
    // SDL places windows by their client area.
    SDL_SetWindowPosition(window_, x + buffer_->border_left, y + buffer_->border_top);
  }
  SDL_ShowWindow(window_);
  DisplayBufferSetOffset(buffer_, placement_.picture_x, placement_.picture_y);
  const uint32_t option = (video_->open_flags & OPEN_SCALE_CODE) >> OPEN_SCALE_SHIFT;
  // The interlaced options leave every other line to the background: black.
  if (option == 2 || option == 5 || option == 6) DisplayBufferClear(buffer_);
  DisplayBufferPaint(buffer_);
  shown_statistics_.clear();
  if (user_paused_) e_.set_paused(e_.context, video_, 1);
  return true;
}

void Player::CloseVideo() {
  if (video_) e_.close(e_.context, video_);
  video_ = nullptr;
  if (source_fd_ >= 0) close(source_fd_);
  source_fd_ = -1;
}

void Player::TakeSummary() {
  if (!video_ || closing_) return;
  uint32_t bits = buffer_ ? buffer_->screen_depth : 0;
  summary_ = e_.summary(e_.context, video_, DisplayBufferDescription(buffer_), buffer_ ? buffer_->screen_width : 0,
                        buffer_ ? buffer_->screen_height : 0, bits, &frames_played_);
  summary_taken_ = true;
}

void Player::FinishFile() {
  end_requested_ = false;
  quit_ = 0;
  e_.set_paused(e_.context, video_, 1);
  if (!st_.black_background && window_) {
    // The window's place is where the next file goes.
    int x, y;
    SDL_GetWindowPosition(window_, &x, &y);
    place_.x_given = place_.y_given = true;
    place_.x = x - (buffer_ ? buffer_->border_left : 0), place_.y = y - (buffer_ ? buffer_->border_top : 0);
  }
  if (next_ < list_.size()) {
    CloseVideo();
    OpenFile(next_++);
    return;
  }
  if (repeat_ == 0 || --repeat_ > 0) {
    CloseVideo();
    next_ = 0;
    OpenFile(next_++);
    return;
  }
  TakeSummary();
  CloseVideo();
  StartClosingPicture();
}

void Player::StartClosingPicture() {
  closing_ = true;
  statistics_ = false;
  if (buffer_) DisplayBufferSetCaption(buffer_, nullptr, 0, 0);
  video_ = e_.open(e_.context, &closing_image_, OPEN_MEMORY);
  if (!video_) {
    DestroyWindow();
    return;
  }
  const uint32_t w = video_->width, h = video_->height;
  if (buffer_ && buffer_->video_width == w && buffer_->video_height == h) {
    DisplayBufferClear(buffer_);
  } else {
    // A buffer of the picture's size; full screen only when the screen can hold it.
    bool fits = buffer_ && buffer_->screen_width >= w && buffer_->screen_height >= h;
    uint32_t flags = st_.blit_style | (st_.full_screen && fits ? DISPLAY_FULL_SCREEN : 0);
    if (!OpenBuffer(w, h, flags)) return;
  }
  int cw = 0, ch = 0;
  SDL_GetWindowSize(window_, &cw, &ch);
  if (!st_.black_background && (uint32_t(cw) < w || uint32_t(ch) < h)) {
    // The window grows to the picture and is centred on the screen.
    PlayerSettings centred = st_;
    centred.x_given = centred.y_given = false;
    centred.statistics = false;
    WindowGeometry g{w, h, buffer_->border_left, buffer_->border_top, buffer_->border_right,
                     buffer_->border_bottom, buffer_->screen_width, buffer_->screen_height, 0, 0};
    Placement p = PlaceWindow(centred, g);
    SDL_SetWindowSize(window_, int(p.client_width), int(p.client_height));
    SDL_SetWindowPosition(window_, p.window_x + buffer_->border_left, p.window_y + buffer_->border_top);
    cw = int(p.client_width), ch = int(p.client_height);
  }
  DisplayBufferSetOffset(buffer_, (cw - int(w)) / 2, (ch - int(h)) / 2);
  DisplayBufferPaint(buffer_);
  per_file_ = plays_left_ = 0;  // forever, until its time is over
  user_paused_ = false;
  e_.set_paused(e_.context, video_, 0);
  closing_end_ = KEPTimerRead() + kClosingPictureMs;
}

void Player::ShowFrame() {
  if (e_.decode_frame(e_.context, video_)) {
    end_requested_ = true;  // a read error: the rest of the file cannot be shown
    return;
  }
  uint32_t flags = buffer_->flags & BUFFER_FORMAT_MASK;
  const bool all = buffer_->flags & BUFFER_REDRAW;
  if (all) flags |= kCopyAll;
  if (DisplayBufferLock(buffer_)) {
    e_.copy_frame(e_.context, video_, buffer_->pointer, buffer_->pitch, int32_t(buffer_->video_height), 0, 0, flags);
    DisplayBufferUnlock(buffer_);
  }
  int n = e_.changed_rects(e_.context, video_, buffer_->flags);
  if (all) {
    DisplayBufferBlit(buffer_, nullptr, 0);
  } else if (n > 0) {
    DisplayRect rects[8];
    n = std::min(n, 8);
    for (int i = 0; i < n; ++i)
      rects[i] = {video_->rects[i].left, video_->rects[i].top, video_->rects[i].width, video_->rects[i].height};
    DisplayBufferBlit(buffer_, rects, n);
  }
  if (video_->current_frame >= video_->frame_count) {
    if (plays_left_ > 0 && --plays_left_ == 0) {
      end_requested_ = true;  // finished: the next pass ends the file
      return;
    }
  }
  e_.next_frame(e_.context, video_);
}

void Player::DrawStatistics() {
  PlayerStats s{};
  e_.stats(e_.context, video_, &s);
  std::string text = StatisticsLine(s);
  if (text == shown_statistics_) return;
  shown_statistics_ = text;
  uint32_t width = placement_.covers_screen ? std::max(buffer_->scaled_width, font_.sample_width + 8)
                                            : placement_.client_width;
  if (SDL_Surface* strip = RenderStatisticsStrip(font_, text, width)) {
    DisplayBufferSetCaption(buffer_, strip, placement_.strip_x, placement_.strip_y);
    SDL_FreeSurface(strip);
  }
}

void Player::Sleep() {
  if (pending_ <= 0) return;
  uint32_t ms = uint32_t(std::min<int32_t>(pending_, 10));
  uint32_t start = KEPTimerRead();
  if (o_.sleep_ms) o_.sleep_ms(ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  pending_ -= int32_t(KEPTimerRead() - start);
  if (pending_ < -100) pending_ = -100;
}

void Player::Step() {
  bool frame_due = true;
  if (video_ && e_.should_wait(e_.context, video_) && quit_ == 0) {
    pending_ += 1;
    frame_due = false;
  }
  if (frame_due && video_ && (end_requested_ || quit_ == 1)) {
    FinishFile();
    return;
  }
  if (frame_due && video_) ShowFrame();
  if (video_ && buffer_) {
    if (statistics_) DrawStatistics();
    if (user_paused_) {
      if (!video_->paused) e_.set_paused(e_.context, video_, 1);
      pending_ += 5;
    } else if (!has_focus_ && !st_.keep_playing_unfocused) {
      pending_ += 5;
    }
  }
  Sleep();
  if (closing_ && (!video_ || quit_ == 2 || int32_t(KEPTimerRead() - closing_end_) >= 0)) DestroyWindow();
}

void Player::HandleKey(SDL_Keycode key) {
  switch (key) {
    case SDLK_SPACE:
      if (st_.disabled_controls & CONTROL_NO_PAUSE) return;
      user_paused_ = !user_paused_;
      if (video_) e_.set_paused(e_.context, video_, user_paused_);
      return;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      if (st_.disabled_controls & CONTROL_NO_PAUSE) return;
      user_paused_ = false;
      if (video_) e_.set_paused(e_.context, video_, 0);
      return;
    case SDLK_PERIOD:
    case SDLK_KP_PERIOD:
      if ((st_.disabled_controls & CONTROL_NO_SKIP) || closing_) return;
      end_requested_ = true;
      return;
    case SDLK_ESCAPE:
      if (st_.disabled_controls & CONTROL_NO_QUIT) return;
      next_ = list_.size();
      repeat_ = 1;
      TakeSummary();
      user_paused_ = false;
      if (video_) e_.set_paused(e_.context, video_, 0);
      quit_ = closing_ ? 2 : 1;
      return;
    default:
      return;
  }
}

void Player::HandleEvent(const SDL_Event& ev) {
  switch (ev.type) {
    case SDL_QUIT:
      Quit();
      return;
    case SDL_KEYDOWN:
      HandleKey(ev.key.keysym.sym);
      return;
    case SDL_MOUSEBUTTONUP:
      if (closing_ && ev.button.button == SDL_BUTTON_LEFT) PlatformOpenWebPage(MakerPageAddress().c_str());
      return;
    case SDL_WINDOWEVENT:
      switch (ev.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          Quit();
          return;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
        case SDL_WINDOWEVENT_FOCUS_LOST:
          has_focus_ = ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
          if (!st_.keep_playing_unfocused && video_) e_.set_paused(e_.context, video_, has_focus_ ? user_paused_ : 1);
          return;
        case SDL_WINDOWEVENT_EXPOSED:
          if (buffer_) DisplayBufferPaint(buffer_);
          return;
        default:
          return;
      }
    default:
      return;
  }
}

PlayerResult Player::Run() {
  if (list_.empty() || !window_) {
    result_.status = 1;
    DestroyWindow();
    return result_;
  }
  if (st_.full_screen) DisplaySetNextMode(st_.screen_width, st_.screen_height, st_.screen_depth_code);
  if (st_.statistics) {
    std::string why;
    statistics_ = OpenStatisticsFont(&font_, &why);
    if (!statistics_) std::fprintf(stderr, "vellplay: %s; playing without the statistics line\n", why.c_str());
  }
  if (list_.size() > 1) repeat_ = st_.play_count, per_file_ = 1;
  else repeat_ = 1, per_file_ = st_.play_count;
  if (OpenFile(next_++)) {
    while (!ended_) {
      SDL_Event ev;
      if (SDL_PollEvent(&ev)) {
        if (!(ev.type == SDL_WINDOWEVENT && window_ && ev.window.windowID != SDL_GetWindowID(window_)))
          HandleEvent(ev);
        continue;
      }
      Step();
    }
  }
  CloseVideo();
  DestroyWindow();
  CloseStatisticsFont(&font_);
  result_.summary = summary_;
  result_.show_summary = result_.status == 0 && st_.summary && frames_played_ > 0;
  return result_;
}

}  // namespace

PlayerResult RunPlayer(const PlayerSettings& settings, const std::vector<std::string>& files,
                       const PlayerOptions& options) {
  Player player(settings, files, options);
  return player.Run();
}

}  // namespace vell
