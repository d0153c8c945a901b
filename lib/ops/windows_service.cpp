/*
 * Installs, removes and runs the bridge as a Windows service, as runServiceCommand chooses. To
 * run, runAsService fills the one Service record and gives its thread to the dispatcher, which
 * calls serviceMain on another thread; that registers onControl and then runs the bridge. The
 * bridge reports its progress through reportServiceRunning and reportServiceStopping, and a stop
 * request travels from onControl through stopRequested to the callback set by watchServiceStops.
 * State changes go through setState under the record's mutex, and once the state is stopped it
 * stays so.
 */
#include "ops/windows_service.hpp"

#include <fmt/format.h>
#include <windows.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vrqnd {

namespace {

// The event source every vr-qnd service writes its fatal lines under, and the one message its
// table holds: the line itself (vr-qnd.mc, built into the program).
constexpr const char* kEventSource = "vr-qnd";
constexpr DWORD kFatalLineEvent = 1;
// The key's last part has to equal kEventSource: the event viewer finds the message file by the
// source's name.
constexpr const char* kEventSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\vr-qnd";
// Recovery: a restart this long after every failure (the last action repeats).
constexpr DWORD kRestartDelayMs = 5000;
// After 86400 s without a failure the count starts again from zero. With a single action in the
// list, the count does not change what is done.
constexpr DWORD kFailureCountResetSeconds = 24 * 60 * 60;
// The orderly stop ends within 2 s; a little more for the process to go.
constexpr DWORD kStopHintMs = 3000;
// --remove-service waits this long for a running service to stop.
constexpr DWORD kRemoveWaitMs = 30000;

// Gives the system's text for an error code in a form that fits inside a sentence: code 5, "Access
// is denied." with its line end, becomes "Access is denied (error 5)".
std::string windowsError(DWORD code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast of a pointer to a pointer, and LocalFree below. IGNORE_INSERTS leaves marks such as %1 as
  // they are, since no arguments are passed for them.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message(text != nullptr ? text : "", length);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  // The system has no text for this code, so the number has to do.
  if (message.empty()) return fmt::format("error {}", code);
  return fmt::format("{} (error {})", message, code);
}

// unique_ptr does not call this for a null handle, so a failed open can be stored and tested with
// `!`. Callers declare the manager's handle before the service's, so the service's is closed
// first.
struct ScHandleClose {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleClose>;

std::string programPath() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that fits gives its length without the terminator; one cut short gives the whole
    // buffer size. Only a smaller length is therefore complete, and the buffer grows from 260 to
    // 520 to 1040 until that holds.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The folder goes into the service's command line, and a service does not start in the installer's
// working directory, so a relative path would point elsewhere. A root such as "C:\" has three
// characters and keeps its backslash, because "C:" alone means the current folder on that drive.
std::string fullPath(const std::string& dir) {
  const DWORD length = GetFullPathNameA(dir.c_str(), 0, nullptr, nullptr);
  if (length == 0) return dir;
  std::string full(length, '\0');
  const DWORD written = GetFullPathNameA(dir.c_str(), length, full.data(), nullptr);
  // The first call counts the terminator and the second does not: "C:\cams" gives 8, then 7.
  // Without the resize the string would end in a null character.
  full.resize(written);
  // A folder's own name, not "C:\cams\gate\": one form for the command line and the lines.
  if (full.size() > 3 && (full.back() == '\\' || full.back() == '/')) full.pop_back();
  return full;
}

// A root ends in a backslash already: "C:\" gives "C:\config.json", while "C:\cams" gives
// "C:\cams\config.json".
std::string inDir(const std::string& dir, std::string_view file) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return fmt::format("{}{}", dir, file);
  return fmt::format("{}\\{}", dir, file);
}

// A folder of that name does not count, nor does a path whose attributes cannot be read.
bool isFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string needsAdministrator(std::string_view what) {
  return fmt::format("{} a service takes an administrator's rights: run it from an elevated prompt", what);
}

// So the event viewer shows a fatal line as it is, not as an unknown event.
std::optional<std::string> registerEventSource(const std::string& program) {
  HKEY key = nullptr;
  // Opens the key if it exists, so a further install just writes the values again. The key is
  // shared by the services of this program, and removeService leaves it in place.
  LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return windowsError(static_cast<DWORD>(status));
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size of a registry string includes its terminator, hence the + 1.
  status =
      RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                     reinterpret_cast<const BYTE*>(program.c_str()), static_cast<DWORD>(program.size() + 1));
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                            sizeof types);
  }
  // Reached whether or not the values were written, so the key is closed before a failure is
  // returned.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return windowsError(static_cast<DWORD>(status));
  return std::nullopt;
}

// What the service manager did not take and the service does without, or why it cannot be set.
struct Configured {
  // When set, installService deletes the service it has just created.
  std::optional<std::string> failure{};
  // When set, the installation still succeeds and the text is printed after it.
  std::optional<std::string> note{};
};

// Sets recovery, then the description, and returns at the first refusal. The handle needs
// SERVICE_CHANGE_CONFIG, and SERVICE_START as well because the recovery action is a restart.
Configured configure(SC_HANDLE service, const std::string& name, const std::string& dir) {
  SC_ACTION restart{.Type = SC_ACTION_RESTART, .Delay = kRestartDelayMs};
  SERVICE_FAILURE_ACTIONSA actions{};
  actions.dwResetPeriod = kFailureCountResetSeconds;
  actions.cActions = 1;
  actions.lpsaActions = &restart;
  if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) {
    return {.failure = fmt::format("its recovery cannot be set: {}", windowsError(GetLastError()))};
  }
  Configured configured;
  // A service that stops with an error code, as a fatal line makes it, fails as a crash does.
  // Windows has taken this since Vista; a service manager that does not know it (Wine's) is said.
  SERVICE_FAILURE_ACTIONS_FLAG onErrors{.fFailureActionsOnNonCrashFailures = TRUE};
  if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onErrors)) {
    // Read before anything else is called, since later calls may overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    // These two codes mean that the setting itself is unknown, which the service can do without;
    // other errors end the installation.
    if (error != ERROR_INVALID_LEVEL && error != ERROR_INVALID_PARAMETER) {
      return {.failure = fmt::format("its recovery cannot be set: {}", windowsError(error))};
    }
    configured.note = fmt::format(
        "this service manager restarts it only when its process ends unannounced, "
        "not after a fatal line ({})",
        windowsError(error));
  }
  // A named, writable string: the description structure takes a non-const pointer, which must stay
  // valid until the call below returns.
  std::string text = fmt::format(
      "Forwards the video of camera {} to its server; config.json and vr-qnd.log in {}", name, dir);
  SERVICE_DESCRIPTIONA description{.lpDescription = text.data()};
  if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
    return {.failure = fmt::format("its description cannot be set: {}", windowsError(GetLastError()))};
  }
  return configured;
}

// The checks on the name, the folder and config.json come before the service manager is opened, so
// a refusal there has changed nothing. Returns 0 once installed and 1 after a refusal, whose
// reason goes to `err`.
int installService(const ServiceCommand& command, std::FILE* out, std::FILE* err) {
  auto refuse = [&](std::string_view why) {
    std::fprintf(err, "vr-qnd: no service installed: %.*s\n", static_cast<int>(why.size()), why.data());
    return 1;
  };
  if (auto fault = serviceNameFault(command.name)) {
    return refuse(fmt::format("\"{}\" cannot name a service: {}", escapeForLog(command.name), *fault));
  }
  const std::string name = serviceName(command.name);
  const std::string dir = fullPath(command.dir);
  // Tested on the full path, so a % that comes from the current directory is caught too.
  if (dir.find('%') != std::string::npos) {
    return refuse(fmt::format("the folder {} holds a %, which the service manager would expand", dir));
  }
  if (!isFile(inDir(dir, "config.json"))) return refuse(fmt::format("there is no config.json in {}", dir));
  const std::string program = programPath();

  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return refuse(needsAdministrator("installing"));
    return refuse(fmt::format("the service manager cannot be reached: {}", windowsError(error)));
  }
  const std::string commandLine = serviceCommandLine(program, command.name, dir);
  // The rights asked for are those the later steps use: the first two for configure, DELETE for
  // taking the service back if a step fails.
  ScHandle service(CreateServiceA(manager.get(), name.c_str(), serviceDisplayName(command.name).c_str(),
                                  SERVICE_CHANGE_CONFIG | SERVICE_START | DELETE, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr,
                                  nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const DWORD error = GetLastError();
    // The second code means that the display name is taken by another service.
    if (error == ERROR_SERVICE_EXISTS || error == ERROR_DUPLICATE_SERVICE_NAME) {
      return refuse(fmt::format("a service named {} already exists", name));
    }
    if (error == ERROR_ACCESS_DENIED) return refuse(needsAdministrator("installing"));
    return refuse(fmt::format("{} cannot be created: {}", name, windowsError(error)));
  }
  const Configured configured = configure(service.get(), command.name, dir);
  std::optional<std::string> failure = configured.failure;
  if (!failure) {
    if (auto why = registerEventSource(program))
      failure = "the event source vr-qnd cannot be registered: " + *why;
  }
  if (failure) {
    // Leaves no half-configured service that would start at boot. The deletion completes when the
    // last handle closes, here on return.
    DeleteService(service.get());
    return refuse(fmt::format("{}: {}", name, *failure));
  }
  std::fprintf(
      out,
      "installed the service %s (\"%s\"), started at boot and restarted 5 s after a failure; it runs\n"
      "  %s\nstart it now with: net start %s\n",
      name.c_str(), serviceDisplayName(command.name).c_str(), commandLine.c_str(), name.c_str());
  if (configured.note) std::fprintf(out, "note: %s\n", configured.note->c_str());
  return 0;
}

// Asks a running service to stop, waits for it, then deletes it. Running out of time is not a
// failure: the deletion is still requested, and Windows carries it out once the service has
// stopped and its handles are closed.
int removeService(const ServiceCommand& command, std::FILE* out, std::FILE* err) {
  auto refuse = [&](std::string_view why) {
    std::fprintf(err, "vr-qnd: no service removed: %.*s\n", static_cast<int>(why.size()), why.data());
    return 1;
  };
  if (auto fault = serviceNameFault(command.name)) {
    return refuse(fmt::format("\"{}\" cannot name a service: {}", escapeForLog(command.name), *fault));
  }
  const std::string name = serviceName(command.name);
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager)
    return refuse(fmt::format("the service manager cannot be reached: {}", windowsError(GetLastError())));
  ScHandle service(OpenServiceA(manager.get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST)
      return refuse(fmt::format("there is no service named {}", name));
    if (error == ERROR_ACCESS_DENIED) return refuse(needsAdministrator("removing"));
    return refuse(fmt::format("{} cannot be opened: {}", name, windowsError(error)));
  }
  // A service still starting takes no stop: wait for it to run, then stop it in order.
  SERVICE_STATUS status{};
  // Set only when the stop was accepted, so a refused request is tried again on the next round and
  // an accepted one is not repeated.
  bool asked = false;
  const ULONGLONG deadline = GetTickCount64() + kRemoveWaitMs;
  while (QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED &&
         GetTickCount64() < deadline) {
    if (!asked && status.dwCurrentState == SERVICE_RUNNING) {
      asked = ControlService(service.get(), SERVICE_CONTROL_STOP, &status) != 0;
      if (asked) std::fprintf(out, "stopping the service %s\n", name.c_str());
    }
    Sleep(50);
  }
  // Without `asked` the service had been stopped by something else, or was not running at all, and
  // there is nothing to tell.
  if (status.dwCurrentState == SERVICE_STOPPED && asked) {
    std::fprintf(out, "stopped the service %s\n", name.c_str());
  } else if (status.dwCurrentState != SERVICE_STOPPED) {
    std::fprintf(out, "the service %s did not stop within %lu s: it goes once it has stopped\n", name.c_str(),
                 kRemoveWaitMs / 1000);
  }
  // A service already marked for deletion counts as removed, so repeating the command while an
  // earlier removal is pending succeeds.
  if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return refuse(needsAdministrator("removing"));
    return refuse(fmt::format("{} cannot be deleted: {}", name, windowsError(error)));
  }
  std::fprintf(out, "removed the service %s\n", name.c_str());
  return 0;
}

// The service this process runs: the dispatcher allows one of its kind per process, and calls
// back into it from its own threads.
struct Service {
  // Guards handle, status, onStop and exitStatus. The name, folder, start hint and bridge are set
  // before the dispatcher starts and then only read, so they are used without it.
  std::mutex mutex;
  SERVICE_STATUS_HANDLE handle = nullptr;
  // The state starts at 0, which is no service state (SERVICE_STOPPED is 1), so the report
  // functions do nothing in a console run.
  SERVICE_STATUS status{};
  std::function<void(std::string_view)> onStop;
  std::string name;  // vr-qnd-NAME
  std::string dir;
  std::chrono::milliseconds startHint{};
  // Belongs to the caller of runAsService, which blocks in the dispatcher while the service runs.
  const BridgeMain* bridge = nullptr;
  std::unique_ptr<LogFile> log;  // kept to the end: the bridge writes to it until the process goes
  int exitStatus = 0;
};

Service& service() {
  static Service* const one = new Service;  // never destroyed: the dispatcher's threads may outlive main
  return *one;
}

// With the service's lock held.
void setState(Service& s, DWORD state, DWORD accepted, DWORD hintMs, ServiceEnd end = {}) {
  // Without a handle there is nobody to tell, and after SERVICE_STOPPED no further status may be
  // sent.
  if (s.handle == nullptr || s.status.dwCurrentState == SERVICE_STOPPED) return;
  s.status.dwCurrentState = state;
  s.status.dwControlsAccepted = accepted;
  s.status.dwWaitHint = hintMs;
  // The service manager takes a growing checkpoint as progress during a pending state. A normal
  // run reports 1 while starting, 0 while running and 1 while stopping; a stop during the start
  // reports 2.
  s.status.dwCheckPoint =
      state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? s.status.dwCheckPoint + 1 : 0;
  s.status.dwWin32ExitCode = end.win32ExitCode;
  s.status.dwServiceSpecificExitCode = end.serviceExitCode;
  SetServiceStatus(s.handle, &s.status);
}

// Once: the first end reported is the one the service manager keeps.
void reportStopped(int exitStatus) {
  Service& s = service();
  std::lock_guard lock(s.mutex);
  // setState would ignore a second end by itself, but exitStatus would be overwritten. After a
  // fatal line has set 1, the bridge's own return value changes nothing.
  if (s.status.dwCurrentState == SERVICE_STOPPED) return;
  s.exitStatus = exitStatus;
  setState(s, SERVICE_STOPPED, 0, 0, serviceEnd(exitStatus));
}

void reportToEventLog(std::string_view line) {
  HANDLE source = RegisterEventSourceA(nullptr, kEventSource);
  if (source == nullptr) return;
  // Held in a variable because `strings` keeps only a pointer to it, which ReportEventA reads.
  const std::string text = fmt::format("{}: {}", service().name, line);
  const char* strings[] = {text.c_str()};
  ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, kFatalLineEvent, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// A fatal line, logged already: the event log gets it too, and the service manager hears of the
// failure before the process ends, so that recovery restarts it.
void failed(std::string_view line) {
  // The event log comes first: once the service is reported stopped the dispatcher can return, and
  // the process may end before the line is written.
  reportToEventLog(line);
  reportStopped(1);
}

// Acts only on a running service. The first request moves it to SERVICE_STOP_PENDING, so a
// shutdown that follows a stop finds another state and is dropped.
void stopRequested(std::string_view why) {
  Service& s = service();
  std::function<void(std::string_view)> onStop;
  {
    std::lock_guard lock(s.mutex);
    if (s.status.dwCurrentState != SERVICE_RUNNING) return;
    setState(s, SERVICE_STOP_PENDING, 0, kStopHintMs);
    // Copied so that it can be called after the lock is released: the mutex is not recursive, and
    // a callback that reported a state from this thread would deadlock.
    onStop = s.onStop;
  }
  if (onStop) onStop(why);
}

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      // The service manager already holds the last status set, so acknowledging is enough.
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
      stopRequested("the service stop");
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      stopRequested("the system shutting down");
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Enters the folder, opens the log, then runs the bridge and returns its exit status. Until the
// log is open, the event log is the only place where a failure can be told.
int runBridge(Service& s) {
  // Where config.json is read, as it is from the console's working directory.
  if (!SetCurrentDirectoryA(s.dir.c_str())) {
    reportToEventLog(fmt::format("the folder {} cannot be entered: {}", s.dir, windowsError(GetLastError())));
    return 1;
  }
  auto opened = LogFile::Open(inDir(s.dir, kServiceLogFile), kServiceLogLimit);
  if (auto* why = std::get_if<std::string>(&opened)) {
    reportToEventLog(fmt::format("the log file cannot be opened: {}", *why));
    return 1;
  }
  // Stored in the record before the bridge gets the raw pointer, so the file outlives this
  // function.
  s.log = std::get<std::unique_ptr<LogFile>>(std::move(opened));
  return (*s.bridge)(LogTarget{.file = s.log.get(), .onFatal = failed});
}

void WINAPI serviceMain(DWORD, LPSTR*) {
  Service& s = service();
  {
    std::lock_guard lock(s.mutex);
    // Done under the lock, so a control that arrives at once waits in stopRequested until the
    // first state is set.
    s.handle = RegisterServiceCtrlHandlerExA(s.name.c_str(), onControl, nullptr);
    if (s.handle == nullptr) return;
    s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // Until the server link is up: the bridge reports running once it is.
    setState(s, SERVICE_START_PENDING, 0, static_cast<DWORD>(s.startHint.count()));
  }
  // Has no effect if a fatal line has reported the end already.
  reportStopped(runBridge(s));
}

int runAsService(const ServiceCommand& command, const BridgeMain& bridge, std::chrono::milliseconds startHint,
                 std::FILE* err) {
  Service& s = service();
  // The record is complete before the dispatcher starts, because serviceMain reads it on another
  // thread.
  s.name = serviceName(command.name);
  s.dir = command.dir;
  s.startHint = startHint;
  s.bridge = &bridge;
  SERVICE_TABLE_ENTRYA table[] = {{s.name.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks until the service is reported stopped, and fails at once if the service manager did not
  // start this process.
  if (!StartServiceCtrlDispatcherA(table)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fprintf(err,
                   "vr-qnd: --service is for the service manager, which starts %s; from a console, run "
                   "vr-qnd.exe without arguments in the folder of its config.json\n",
                   s.name.c_str());
      return 2;
    }
    std::fprintf(err, "vr-qnd: cannot run as the service %s: %s\n", s.name.c_str(),
                 windowsError(error).c_str());
    return 1;
  }
  std::lock_guard lock(s.mutex);
  return s.exitStatus;
}

}  // namespace

int runServiceCommand(const ServiceCommand& command, const BridgeMain& bridge,
                      std::chrono::milliseconds startHint, std::FILE* out, std::FILE* err) {
  switch (command.kind) {
    case ServiceCommand::Kind::kInstall:
      return installService(command, out, err);
    case ServiceCommand::Kind::kRemove:
      return removeService(command, out, err);
    case ServiceCommand::Kind::kRun:
      return runAsService(command, bridge, startHint, err);
  }
  return 2;
}

// True from the registration in serviceMain on, since the handle is not reset. The bridge runs
// after that, so StopSignals sees the right answer when it is constructed there.
bool runningAsService() {
  Service& s = service();
  std::lock_guard lock(s.mutex);
  return s.handle != nullptr;
}

void reportServiceRunning() {
  Service& s = service();
  std::lock_guard lock(s.mutex);
  // Only a starting service becomes a running one, so a late or repeated call cannot undo a stop
  // under way. Stop and shutdown are accepted from here on.
  if (s.status.dwCurrentState != SERVICE_START_PENDING) return;
  setState(s, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
}

void reportServiceStopping() {
  Service& s = service();
  std::lock_guard lock(s.mutex);
  // For a stop the bridge begins itself. After a request from the service manager the state is
  // already SERVICE_STOP_PENDING, and this does nothing.
  if (s.status.dwCurrentState != SERVICE_START_PENDING && s.status.dwCurrentState != SERVICE_RUNNING) return;
  setState(s, SERVICE_STOP_PENDING, 0, kStopHintMs);
}

void watchServiceStops(std::function<void(std::string_view why)> onStop) {
  Service& s = service();
  std::lock_guard lock(s.mutex);
  s.onStop = std::move(onStop);
}

}  // namespace vrqnd
