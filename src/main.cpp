#include <fmt/format.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "camera/camera.hpp"
#include "check.hpp"
#include "config.hpp"
#include "frame.hpp"
#include "log.hpp"
#include "net/tls.hpp"
#include "notify.hpp"
#include "server/server.hpp"
#include "status.hpp"

namespace vrqnd {

// Frames emitted to the server and not yet written are capped at this many bytes; past it
// the frame reader waits, and the camera's TCP connection pushes back.
constexpr std::size_t kForwardCap = 2 * 1024 * 1024;
// While forwarding, how often one line tells the operator that video flows.
constexpr std::chrono::minutes kStatusEvery{5};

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
  [[noreturn]] void run();

 private:
  using Inbox = asio::experimental::channel<void(asio::error_code, bool)>;

  void __readConfig();
  void initCamera();
  void prepareServerTls();
  asio::awaitable<void> controller();
  asio::awaitable<void> statusThread();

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
  CommandSink upload;
  FrameSink& stream = *this;
  bool uploading = false;
  ForwardCounts forwarded;  // since the last status line
};

void VrQND::__readConfig() {
  std::FILE* file = std::fopen("./config.json", "rb");
  if (file == nullptr) {
    logger.Print(std::string("File open error:") + std::strerror(errno));
    conf = defaultConfig();
    return;
  }
  std::string text;
  char block[4096];
  std::size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, n);
  if (std::ferror(file)) {
    logger.Print(std::string("Json decode error:") + std::strerror(errno));
    conf = defaultConfig();
  } else {
    ConfigKeys keys;
    auto decoded = decodeConfig(text, &keys);
    if (auto* error = std::get_if<ConfigError>(&decoded)) {
      logger.Print("Json decode error:" + error->text);
      conf = defaultConfig();
    } else {
      conf = std::get<Config>(std::move(decoded));
      // A misspelt key must not go unnoticed: it leaves its setting zero or empty.
      for (const auto& line : unknownKeyLines(keys)) logger.Print(line);
    }
  }
  if (std::fclose(file) != 0) {
    logger.Print(std::string("Fail to close __config file:") + std::strerror(errno));
  }
}

void VrQND::init() {
  __readConfig();
  initCamera();
  prepareServerTls();
  server.Init(conf.ServerHost, conf.ServerPort, conf.SKA, &logger, conf.CameraID);
}

// Before anything connects: a camera_url that cannot be used ends the process here.
void VrQND::initCamera() {
  auto settings = cameraSettingsFor(conf);
  if (const auto* fatal = std::get_if<std::string>(&settings)) logger.Fatal(*fatal);
  camera.Init(std::get<CameraSettings>(std::move(settings)), &logger);
}

// The server link's TLS, when asked for: its files read now, once; a bad one is fatal.
void VrQND::prepareServerTls() {
  if (!conf.ServerTLS) return;
  net::TlsClientContext made = net::makeTlsClientContext(
      {.ca = conf.ServerTLSCA, .cert = conf.ServerTLSCert, .key = conf.ServerTLSKey});
  if (!made.context) logger.Fatal(made.error);
  server.UseTls(std::move(made.context),
                {.expectedName = conf.ServerTLSName.empty() ? conf.ServerHost : conf.ServerTLSName,
                 .trustedBy = made.trustedBy,
                 .clientCertificate = made.clientCertificate});
}

void VrQND::run() {
  upload = [this](bool command) -> asio::awaitable<void> {
    co_await inbox.async_send(asio::error_code{}, command, asio::experimental::as_tuple(asio::use_awaitable));
  };
  server.Run(upload);
  // Posted behind the link's tasks, so it is written once they have started.
  asio::post(io, [this] {
    logger.Print("Varnel Quindel is running...");
    notifier.Ready();
  });
  asio::co_spawn(io, notifier.Watchdog(), asio::detached);
  asio::co_spawn(io, controller(), asio::detached);
  asio::co_spawn(io, statusThread(), asio::detached);
  io.run();
  logger.Fatal("controller stopped");
}

asio::awaitable<void> VrQND::controller() {
  for (;;) {
    auto [ec, command] = co_await inbox.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) continue;
    uploading = command;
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
  server.Emit("image", frames);
}

asio::awaitable<void> VrQND::statusThread() {
  asio::steady_timer timer(io);
  std::uint64_t resumedBefore = camera.Resumed();
  for (;;) {
    timer.expires_after(kStatusEvery);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const std::uint64_t resumed = camera.Resumed();
    if (uploading) {
      logger.Print(statusLine(forwarded, resumed - resumedBefore, server.Pending(), kStatusEvery));
    }
    forwarded = {};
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
  app.run();
}
