#include <fmt/format.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "camera/camera.hpp"
#include "camera/camera_tls.hpp"
#include "check.hpp"
#include "config.hpp"
#include "frame.hpp"
#include "log.hpp"
#include "net/tls.hpp"
#include "notify.hpp"
#include "ops/endpoint.hpp"
#include "ops/stop_signals.hpp"
#include "server/server.hpp"
#include "status.hpp"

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

// Frames take a shorter road than commands: the frame reader calls the controller's Take
// straight from its own coroutine, instead of queueing each read for the controller loop. The
// hop through the loop cost the reactor a wake-up per read; the direct call keeps what the hop
// guaranteed. Frames stay in camera order (one reader, one call per read, one write queue);
// the reader waits here while the server is behind, so the camera is held back; and "close",
// which only the loop takes, stops the session before its reader can run again, so no frame of
// a closed session is forwarded after it.
class VrQND final : private FrameSink {
 public:
  void init();
  // Returns the exit status once the bridge has stopped in order; a failure ends it earlier.
  int run();

 private:
  using Inbox = asio::experimental::channel<void(asio::error_code, Command)>;

  void readConfig();
  void initCamera();
  void prepareServerTls();
  asio::awaitable<void> controller();
  asio::awaitable<void> statusThread();
  asio::awaitable<void> notifyStatusThread();
  asio::awaitable<void> leftOutThread();
  void openEndpoint();
  Figures figures() const;
  void stopRequested(std::string_view why);
  asio::awaitable<void> orderlyStop(std::string why);

  bool HasRoom() const override { return server.Backlog() < kForwardCap; }
  asio::awaitable<bool> WaitForRoom() override { return server.WaitForRoom(kForwardCap); }
  void Take(std::span<const FrameView> frames) override;

  asio::io_context io{1};  // one thread runs every task
  Config conf;
  Logger logger;
  Notifier notifier;
  Server server{io.get_executor()};
  Camera camera{io.get_executor()};
  Inbox inbox{io, 0};
  CommandSink takeCommand;
  FrameSink& stream = *this;
  bool uploading = false;
  bool stopping = false;
  ForwardCounts forwarded;  // since start
  std::chrono::steady_clock::time_point lastFrame = std::chrono::steady_clock::now();
  std::unique_ptr<OpsEndpoint> endpoint;  // only with metrics_port
};

void VrQND::readConfig() {
  const ConfigFile file = readConfigFile("./config.json");
  LoadedConfig loaded = loadConfig(file);
  if (!loaded.failure.empty()) logger.Print(loaded.failure);
  // A misspelt key must not go unnoticed: it leaves its setting zero or empty.
  for (const auto& line : unknownKeyLines(loaded.keys)) logger.Print(line);
  if (!file.closeError.empty()) logger.Print(file.closeError);
  conf = std::move(loaded.conf);
}

void VrQND::init() {
  readConfig();
  // Before anything connects: a value that cannot be sent as it is ends the process here.
  if (const auto refused = refusedValues(conf); !refused.empty()) logger.Fatal(refused.front());
  initCamera();
  prepareServerTls();
  server.Init(conf.ServerHost, conf.ServerPort, conf.SKA, &logger, conf.CameraID);
  openEndpoint();
}

// Before anything connects: a camera_url that cannot be used ends the process here, and so
// does a camera TLS setting or file that cannot be used (its file read now, once).
void VrQND::initCamera() {
  auto settings = cameraSettingsFor(conf);
  if (const auto* fatal = std::get_if<std::string>(&settings)) logger.Fatal(*fatal);
  auto& chosen = std::get<CameraSettings>(settings);
  if (chosen.tls) {
    auto tls = makeCameraTls(chosen, cameraTlsKeys());
    if (const auto* fatal = std::get_if<std::string>(&tls)) logger.Fatal(*fatal);
    camera.UseTls(std::get<std::shared_ptr<const CameraTls>>(std::move(tls)));
  }
  camera.Init(std::move(chosen), &logger);
}

// The server link's TLS, when asked for: its files read now, once; a bad one is fatal.
void VrQND::prepareServerTls() {
  if (!conf.ServerTLS) return;
  net::TlsClientContext made = net::makeTlsClientContext(serverTlsFiles(conf));
  if (!made.context) logger.Fatal(made.error);
  server.UseTls(std::move(made.context), serverTlsSetting(conf, made));
}

// Opt-in: without metrics_port the bridge listens on nothing at all.
void VrQND::openEndpoint() {
  if (conf.MetricsPort == 0) return;
  endpoint = std::make_unique<OpsEndpoint>(
      io.get_executor(), conf.CameraID,
      OpsEndpoint::Sources{.figures = [this] { return figures(); },
                           .healthy = [this] { return !stopping && server.Up(); }});
  // The port and host are known good by now (refusedValues).
  if (auto failure = endpoint->Listen(conf.MetricsHost, static_cast<std::uint16_t>(conf.MetricsPort)))
    logger.Fatal(*failure);
}

Figures VrQND::figures() const {
  const std::chrono::duration<double> age = std::chrono::steady_clock::now() - lastFrame;
  return {.framesForwarded = forwarded.frames,
          .bytesForwarded = forwarded.bytes,
          .sessionsResumed = camera.Resumed(),
          .sessionUp = camera.Playing(),
          .forwarding = uploading,
          .framesWaiting = server.MessagesWaiting(),
          .lastFrameAgeSeconds = age.count()};
}

int VrQND::run() {
  StopSignals stopSignals(io, [this](std::string_view why) { stopRequested(why); });
  takeCommand = [this](Command command) -> asio::awaitable<void> {
    co_await inbox.async_send(asio::error_code{}, command, asio::experimental::as_tuple(asio::use_awaitable));
  };
  server.Run(takeCommand);
  // Posted behind the link's tasks, so it is written once they have started.
  asio::post(io, [this] {
    logger.Print("Varnel Quindel is running...");
    notifier.Ready();
  });
  asio::co_spawn(io, notifier.Watchdog(), asio::detached);
  asio::co_spawn(io, controller(), asio::detached);
  asio::co_spawn(io, statusThread(), asio::detached);
  asio::co_spawn(io, leftOutThread(), asio::detached);
  if (notifier.Settings().enabled) asio::co_spawn(io, notifyStatusThread(), asio::detached);
  if (endpoint) endpoint->Run();
  io.run();
  if (!stopping) logger.Fatal("controller stopped");
  return 0;
}

asio::awaitable<void> VrQND::notifyStatusThread() {
  asio::steady_timer timer(io);
  ForwardCounts before = forwarded;
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(kNotifyStatusEvery);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const auto now = std::chrono::steady_clock::now();
    const ForwardCounts period{.frames = forwarded.frames - before.frames,
                               .bytes = forwarded.bytes - before.bytes};
    notifier.Status(notifyStatus(uploading, period,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(now - since),
                                 camera.Resumed(), server.MessagesWaiting()));
    before = forwarded;
    since = now;
  }
}

// Lines left out of a flood that has ended are still counted in the log, a few seconds late at most.
asio::awaitable<void> VrQND::leftOutThread() {
  asio::steady_timer timer(io);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    logger.ReportLeftOut();
  }
}

void VrQND::stopRequested(std::string_view why) {
  if (stopping) logger.Fatal(fmt::format("stopping at once on a second {}", why));
  stopping = true;
  asio::co_spawn(io, orderlyStop(std::string(why)), asio::detached);
}

// The camera holds a session until its own timeout unless it is torn down, and many cameras
// allow only a few: so a stop from outside sends TEARDOWN as "close" does before the process ends.
asio::awaitable<void> VrQND::orderlyStop(std::string why) {
  using namespace asio::experimental::awaitable_operators;
  notifier.Stopping();
  logger.Print(fmt::format("stopping on {}", why));
  uploading = false;
  camera.Stop();
  asio::steady_timer limit(io, kStopLimit);
  co_await (camera.Closed() || limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  io.stop();
}

asio::awaitable<void> VrQND::controller() {
  for (;;) {
    auto [ec, command] = co_await inbox.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) continue;
    uploading = command == Command::kImage;
    if (uploading) {
      co_await camera.Run(stream);
    } else {
      camera.Stop();
    }
  }
}

void VrQND::Take(std::span<const FrameView> frames) {
  if (!uploading) return;
  for (const FrameView frame : frames) forwarded.Add(frame.size());
  lastFrame = std::chrono::steady_clock::now();
  server.Emit("image", frames);
}

asio::awaitable<void> VrQND::statusThread() {
  asio::steady_timer timer(io);
  std::uint64_t resumedBefore = camera.Resumed();
  ForwardCounts forwardedBefore = forwarded;
  for (;;) {
    timer.expires_after(kStatusEvery);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const std::uint64_t resumed = camera.Resumed();
    if (uploading) {
      const ForwardCounts period{.frames = forwarded.frames - forwardedBefore.frames,
                                 .bytes = forwarded.bytes - forwardedBefore.bytes};
      logger.Print(statusLine(period, resumed - resumedBefore, server.MessagesWaiting(), kStatusEvery));
    }
    forwardedBefore = forwarded;
    resumedBefore = resumed;
  }
}

}  // namespace vrqnd

int main(int argc, char** argv) {
  const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  if (auto status = vrqnd::runCommandLine(arguments, stdout, stderr)) return *status;
#ifdef SIGPIPE
  // A peer that closes its end must show as a failed write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef _WIN32
  // Log lines end in "\n" as on Linux; text mode would make that "\r\n".
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  vrqnd::VrQND app;
  app.init();
  const int status = app.run();
  // Not returning: the tasks the stopped loop still holds are not unwound.
  std::fflush(stderr);
  std::exit(status);
}
