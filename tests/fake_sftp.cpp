// Stand-in for the sftp client in the end-to-end tests.
//
//   FAKE_SFTP         comma-separated steps, run in order:
//                       exit:N      end with exit code N
//                       sleep:S     sleep S seconds (fractions allowed)
//                       signal:N    end by signal N (default disposition)
//                       write:PATH  append a line to the file PATH
//                       daemon:S    start a helper that detaches (a double
//                                   fork with setsid) and sleeps S seconds,
//                                   holding this process's output open
//                       child:S     start a child that sleeps S seconds,
//                                   holding this process's output open
//                       spawn:PATH  start a child that runs the program PATH
//                     With no exit or signal step it ends with code 0.
//   FAKE_SFTP_ARGV    file that receives the argument vector, each entry
//                     followed by a NUL byte
//   FAKE_SFTP_PID     file that gets this process's id appended, one a line
//   FAKE_SFTP_HELPER  file that gets the id of a daemon or child step's
//                     process
//   FAKE_SFTP_REPORT  file that gets one line appended: the open descriptors
//                     and the SIGPIPE, SIGCHLD, SIGINT, SIGQUIT and SIGXFSZ
//                     dispositions, as in "fds=0,1,2 sigpipe=default
//                     sigchld=default sigint=default sigquit=default
//                     sigxfsz=default"
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t put = write(fd, data, size);
        if (put <= 0) return;
        data += put;
        size -= static_cast<size_t>(put);
    }
}

void record_argv(const char* path, int argc, char** argv) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    for (int i = 0; i < argc; ++i) write_all(fd, argv[i], std::strlen(argv[i]) + 1);
    close(fd);
}

void record_pid(const char* path, pid_t pid = getpid()) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    std::string line = std::to_string(pid) + "\n";
    write_all(fd, line.data(), line.size());
    close(fd);
}

const char* disposition(int sig) {
    struct sigaction current = {};
    sigaction(sig, nullptr, &current);
    if (current.sa_handler == SIG_IGN) return "ignored";
    if (current.sa_handler == SIG_DFL) return "default";
    return "handled";
}

void record_report(const char* path) {
    std::string fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
            if (!fds.empty()) fds += ',';
            fds += entry->d_name;
        }
        closedir(dir);
    }
    std::string line = "fds=" + fds + " sigpipe=" + disposition(SIGPIPE) + " sigchld=" + disposition(SIGCHLD) +
                       " sigint=" + disposition(SIGINT) + " sigquit=" + disposition(SIGQUIT) +
                       " sigxfsz=" + disposition(SIGXFSZ) + "\n";
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    write_all(fd, line.data(), line.size());
    close(fd);
}

void sleep_for(double seconds) {
    timespec left{static_cast<time_t>(seconds),
                  static_cast<long>(std::fmod(seconds, 1.0) * 1e9)};
    while (nanosleep(&left, &left) != 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* path = std::getenv("FAKE_SFTP_ARGV")) record_argv(path, argc, argv);
    if (const char* path = std::getenv("FAKE_SFTP_PID")) record_pid(path);
    if (const char* path = std::getenv("FAKE_SFTP_REPORT")) record_report(path);

    const char* steps = std::getenv("FAKE_SFTP");
    std::string plan = steps ? steps : "";
    size_t start = 0;
    while (start < plan.size()) {
        size_t end = plan.find(',', start);
        if (end == std::string::npos) end = plan.size();
        std::string step = plan.substr(start, end - start);
        start = end + 1;
        size_t colon = step.find(':');
        std::string verb = step.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (verb == "exit") return std::atoi(value.c_str());
        if (verb == "sleep") sleep_for(std::atof(value.c_str()));
        // The helper's pid is noted before this process goes on, so that
        // it is there once the client has ended.
        const char* helper_file = std::getenv("FAKE_SFTP_HELPER");
        if (verb == "daemon") {
            pid_t first = fork();
            if (first == 0) {
                setsid();
                const pid_t helper = fork();
                if (helper == 0) {
                    sleep_for(std::atof(value.c_str()));
                    _exit(0);
                }
                if (helper > 0 && helper_file != nullptr) record_pid(helper_file, helper);
                _exit(0);
            }
            waitpid(first, nullptr, 0);
        }
        if (verb == "child") {
            const pid_t helper = fork();
            if (helper == 0) {
                sleep_for(std::atof(value.c_str()));
                _exit(0);
            }
            if (helper > 0 && helper_file != nullptr) record_pid(helper_file, helper);
        }
        if (verb == "spawn") {
            const pid_t helper = fork();
            if (helper == 0) {
                execl(value.c_str(), value.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            if (helper > 0 && helper_file != nullptr) record_pid(helper_file, helper);
        }
        if (verb == "write") {
            int fd = open(value.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                write_all(fd, "written\n", 8);
                close(fd);
            }
        }
        if (verb == "signal") {
            int sig = std::atoi(value.c_str());
            // A core file in the working directory is the program's alone.
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            signal(sig, SIG_DFL);
            raise(sig);
        }
    }
    return 0;
}
