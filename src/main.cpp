#include <fmt/format.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "ops/windows_service.hpp"
#endif

#include "camera/camera.hpp"
#include "camera/camera_tls.hpp"
#include "config/check.hpp"
#include "config/config.hpp"
#include "frame.hpp"
#include "log.hpp"
#include "net/tls.hpp"
#include "ops/endpoint.hpp"
#include "ops/notify.hpp"
#include "ops/status.hpp"
#include "ops/stop_signals.hpp"
#include "server/server.hpp"

namespace vrqnd {

// Frames emitted to the server and not yet written are capped at this many bytes; past it
// the frame reader waits, and the camera's TCP connection pushes back.
constexpr std::size_t kForwardCap = 2 * 1024 * 1024;
// While forwarding, how often one line tells the operator that video flows.
constexpr std::chrono::minutes kStatusEvery{5};
// Under systemd, how often the unit's status text is brought up to date.
constexpr std::chrono::seconds kNotifyStatusEvery{10};
// An orderly stop waits this long at most for the camera's session to close.
constexpr std::chrono::milliseconds kStopLimit{1500};
// After the server link is lost, the TEARDOWN gets this long at most to be written.
constexpr std::chrono::milliseconds kFatalTeardownLimit{1000};

// The one event loop. Tasks it still holds when the bridge has stopped are dropped by
// DropTasks, while the objects their frames point at are still alive.
class Loop : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void DropTasks() { shutdown(); }
};

// Commands and frames reach the controller by direct calls. The server link's reader hands each
// command over and reads on, so "camera-id", "pon" and a "close" are acted on while a handshake
// runs. The frame reader calls Take straight from its own coroutine; frames stay in camera
// order (one reader, one call per read, one write queue), the reader waits while the server is
// behind, so the camera is held back, and "close" stops the session before its reader can run
// again, so no frame of a closed session is forwarded after it.
class VrQND final : private FrameSink {
 public:
  explicit VrQND(LogTarget log = {}) : logger_(std::move(log)) {
    // A line may be left out off the loop: the timer is moved on the loop only.
    logger_.OnNextReport([this] { asio::post(io_, [this] { leftOut_.cancel(); }); });
  }
  ~VrQND();

  // Runs the bridge until it ends: 0 after an orderly stop, 1 after a fatal line.
  int run();

  // An orderly stop, as a stop signal asks for it: the camera's session torn down, then run()
  // returns 0. Another one while that runs ends the bridge at once.
  void Stop(std::string_view why);

 private:
  // How a fatal end treats the camera's session.
  enum class Teardown { kNone, kFirst };

  int runToEnd();
  bool init();
  void readConfig();
  bool initCamera();
  bool prepareServerTls();
  bool openEndpoint();
  asio::awaitable<void> start();
  void command(Command command);
  asio::awaitable<void> statusThread();
  asio::awaitable<void> notifyStatusThread();
  asio::awaitable<void> leftOutThread();
  Figures figures() const;
  // The only place a fatal line is written: it is the last line, and run() returns 1.
  void fatal(const LogLine& line, Teardown teardown);
  // The end of an orderly stop or a lost server link: the camera's session closed (within
  // `limit`), then the loop stops.
  asio::awaitable<void> finish(std::chrono::milliseconds limit);

  bool HasRoom() const override { return server_.Backlog() < kForwardCap; }
  asio::awaitable<bool> WaitForRoom() override { return server_.WaitForRoom(kForwardCap); }
  void Take(std::span<const FrameView> frames) override;

  Loop io_{1};  // one thread runs every task
  Config conf_;
  Logger logger_;
  Notifier notifier_;
  Server server_{io_.get_executor()};
  Camera camera_{io_.get_executor()};
  FrameSink& stream_ = *this;
  bool uploading_ = false;
  // Once set, the bridge is ending with this status and takes no more commands.
  std::optional<int> ending_;
  ForwardCounts forwarded_;  // since start
  std::chrono::steady_clock::time_point lastFrame_ = std::chrono::steady_clock::now();
  std::unique_ptr<OpsEndpoint> endpoint_;  // only with metrics_port
  // When leftOutThread next wakes: never while no line is left out.
  asio::steady_timer leftOut_{io_, asio::steady_timer::time_point::max()};
};

VrQND::~VrQND() { io_.DropTasks(); }

void VrQND::readConfig() {
  const ConfigFile file = readConfigFile("./config.json");
  LoadedConfig loaded = loadConfig(file);
  if (!loaded.failure.empty()) logger_.Print(loaded.failure);
  // A misspelt key must not go unnoticed: it leaves its setting zero or empty.
  for (const auto& line : unknownKeyLines(loaded.keys)) logger_.Print(line);
  if (!file.closeError.empty()) logger_.Print(file.closeError);
  conf_ = std::move(loaded.conf);
}

// Everything that needs no peer; false once a fatal line is written.
bool VrQND::init() {
  readConfig();
  // Before anything connects: a value that cannot be sent as it is ends the bridge here.
  if (const auto refused = refusedValues(conf_); !refused.empty()) {
    fatal(LogLine(refused.front()), Teardown::kNone);
    return false;
  }
  if (!initCamera() || !prepareServerTls()) return false;
  server_.Init(conf_.ServerHost, conf_.ServerPort, conf_.SKA, &logger_, conf_.CameraID);
  return true;
}

// Before anything connects: a camera_url that cannot be used ends the bridge here, and so does
// a camera TLS setting or file that cannot be used (its file read now, once).
bool VrQND::initCamera() {
  auto settings = cameraSettingsFor(conf_);
  if (const auto* failure = std::get_if<std::string>(&settings)) {
    fatal(LogLine(*failure), Teardown::kNone);
    return false;
  }
  auto& chosen = std::get<CameraSettings>(settings);
  if (chosen.tls) {
    auto tls = makeCameraTls(chosen, cameraTlsKeys());
    if (const auto* failure = std::get_if<std::string>(&tls)) {
      fatal(LogLine(*failure), Teardown::kNone);
      return false;
    }
    camera_.UseTls(std::get<std::shared_ptr<const CameraTls>>(std::move(tls)));
  }
  // The camera's own failures (a refused or broken handshake, refused credentials) end the
  // bridge at once: the camera holds no session of ours that a TEARDOWN could still release.
  camera_.Init(std::move(chosen), &logger_, [this](LogLine line) { fatal(line, Teardown::kNone); });
  return true;
}

// The server link's TLS, when asked for: its files read now, once; a bad one is fatal.
bool VrQND::prepareServerTls() {
  if (!conf_.ServerTLS) return true;
  net::TlsClientContext made = net::makeTlsClientContext(serverTlsFiles(conf_));
  if (!made.context) {
    fatal(LogLine(made.error), Teardown::kNone);
    return false;
  }
  server_.UseTls(std::move(made.context), serverTlsSetting(conf_, made));
  return true;
}

// Opt-in: without metrics_port the bridge listens on nothing at all.
bool VrQND::openEndpoint() {
  if (conf_.MetricsPort == 0) return true;
  endpoint_ = std::make_unique<OpsEndpoint>(
      io_.get_executor(), conf_.CameraID,
      OpsEndpoint::Sources{.figures = [this] { return figures(); },
                           .healthy = [this] { return !ending_ && server_.Up(); }});
  // The port and host are known good by now (refusedValues).
  if (auto failure = endpoint_->Listen(conf_.MetricsHost, static_cast<std::uint16_t>(conf_.MetricsPort))) {
    fatal(LogLine(*failure), Teardown::kNone);
    return false;
  }
  return true;
}

Figures VrQND::figures() const {
  const std::chrono::duration<double> age = std::chrono::steady_clock::now() - lastFrame_;
  return {.framesForwarded = forwarded_.frames,
          .bytesForwarded = forwarded_.bytes,
          .sessionsResumed = camera_.Resumed(),
          .sessionUp = camera_.Playing(),
          .forwarding = uploading_,
          .framesWaiting = server_.MessagesWaiting(),
          .lastFrameAgeSeconds = age.count()};
}

int VrQND::run() {
  const int status = runToEnd();
  if (status != 0) logger_.FatalEnd();
  return status;
}

int VrQND::runToEnd() {
  if (!init()) return 1;
  StopSignals stopSignals(io_, [this](std::string_view why) { Stop(why); });
  asio::co_spawn(io_, start(), asio::detached);
  io_.run();
  if (ending_) return *ending_;
  logger_.Fatal(LogLine("controller stopped"));
  return 1;
}

// The server link first: without it the bridge has nothing to do.
asio::awaitable<void> VrQND::start() {
  if (auto failure = co_await server_.Connect()) {
    fatal(*failure, Teardown::kNone);
    co_return;
  }
  if (ending_ || !openEndpoint()) co_return;  // stopped while connecting, or cannot listen
  // A lost link would leave the camera holding our session until its own timeout, and some
  // cameras allow only a few: the TEARDOWN goes before the bridge ends.
  server_.Run([this](Command command) { this->command(command); },
              [this](LogLine line) { fatal(line, Teardown::kFirst); });
  // Posted behind the link's tasks, so it is written once they have started.
  asio::post(io_, [this] {
    logger_.Print("Varnel Quindel is running...");
    notifier_.Ready();
  });
  asio::co_spawn(io_, notifier_.Watchdog(), asio::detached);
  asio::co_spawn(io_, statusThread(), asio::detached);
  asio::co_spawn(io_, leftOutThread(), asio::detached);
  if (notifier_.Settings().enabled) asio::co_spawn(io_, notifyStatusThread(), asio::detached);
  if (endpoint_) endpoint_->Run();
}

asio::awaitable<void> VrQND::notifyStatusThread() {
  asio::steady_timer timer(io_);
  ForwardCounts before = forwarded_;
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(kNotifyStatusEvery);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const auto now = std::chrono::steady_clock::now();
    const ForwardCounts period{.frames = forwarded_.frames - before.frames,
                               .bytes = forwarded_.bytes - before.bytes};
    notifier_.Status(notifyStatus(uploading_, period,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(now - since),
                                  camera_.Resumed(), server_.MessagesWaiting()));
    before = forwarded_;
    since = now;
  }
}

// Lines left out of a flood that has ended are still counted in the log, when their report falls
// due. The timer is armed only while some line is left out, so a quiet bridge sleeps.
asio::awaitable<void> VrQND::leftOutThread() {
  for (;;) {
    leftOut_.expires_at(logger_.NextReport().value_or(asio::steady_timer::time_point::max()));
    co_await leftOut_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    logger_.ReportLeftOut();
  }
}

// The camera holds a session until its own timeout unless it is torn down, and many cameras
// allow only a few: so a stop from outside sends TEARDOWN as "close" does before the bridge ends.
void VrQND::Stop(std::string_view why) {
  if (ending_ == 0) {
    fatal(LogLine(fmt::format("stopping at once on a second {}", why)), Teardown::kNone);
    return;
  }
  if (ending_) {
    io_.stop();  // after a fatal line: no more waiting for the camera, and no other line
    return;
  }
  ending_ = 0;
  notifier_.Stopping();
  logger_.Print(fmt::format("stopping on {}", why));
  asio::co_spawn(io_, finish(kStopLimit), asio::detached);
}

void VrQND::fatal(const LogLine& line, Teardown teardown) {
  if (ending_ == 1) return;  // the first fatal line stays the last line
  const bool finishing = ending_.has_value();
  ending_ = 1;
  logger_.Fatal(line);
  if (teardown == Teardown::kNone) {
    io_.stop();
  } else if (!finishing) {
    asio::co_spawn(io_, finish(kFatalTeardownLimit), asio::detached);
  }
}

asio::awaitable<void> VrQND::finish(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  uploading_ = false;
  camera_.Stop();
  asio::steady_timer timer(io_, limit);
  co_await (camera_.Closed() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  io_.stop();
}

// A "close" takes effect at once, also in the middle of a handshake; an "image" during one keeps it.
void VrQND::command(Command command) {
  if (ending_) return;
  uploading_ = command == Command::kImage;
  if (uploading_) {
    camera_.Run(stream_);
  } else {
    camera_.Stop();
  }
}

void VrQND::Take(std::span<const FrameView> frames) {
  if (!uploading_) return;
  for (const FrameView frame : frames) forwarded_.Add(frame.size());
  lastFrame_ = std::chrono::steady_clock::now();
  server_.Emit("image", frames);
}

asio::awaitable<void> VrQND::statusThread() {
  asio::steady_timer timer(io_);
  std::uint64_t resumedBefore = camera_.Resumed();
  ForwardCounts forwardedBefore = forwarded_;
  for (;;) {
    timer.expires_after(kStatusEvery);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const std::uint64_t resumed = camera_.Resumed();
    if (uploading_) {
      const ForwardCounts period{.frames = forwarded_.frames - forwardedBefore.frames,
                                 .bytes = forwarded_.bytes - forwardedBefore.bytes};
      logger_.Print(statusLine(period, resumed - resumedBefore, server_.MessagesWaiting(), kStatusEvery));
    }
    forwardedBefore = forwarded_;
    resumedBefore = resumed;
  }
}

// The bridge to its end, from a console or under the service manager (once per process);
// returns its exit status once it has stopped and its tasks are gone.
int runBridge(LogTarget log) {
  VrQND app(std::move(log));
  return app.run();
}

}  // namespace vrqnd

int main(int argc, char** argv) {
  const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
#ifdef _WIN32
  if (auto service = vrqnd::parseServiceCommand(arguments)) {
    if (const auto* usage = std::get_if<std::string>(&*service)) {
      std::fputs(usage->c_str(), stderr);
      return 2;
    }
    // Started, the service may take as long as the server connect, and a little more.
    const int status =
        vrqnd::runServiceCommand(std::get<vrqnd::ServiceCommand>(*service), vrqnd::runBridge,
                                 vrqnd::Server::kConnectTimeLimit + std::chrono::seconds(5), stdout, stderr);
    return status;
  }
#endif
  if (auto status = vrqnd::runCommandLine(arguments, stdout, stderr)) return *status;
#ifdef SIGPIPE
  // A peer that closes its end must show as a failed write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef _WIN32
  // Log lines end in "\n" as on Linux; text mode would make that "\r\n".
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  return vrqnd::runBridge({});
}
