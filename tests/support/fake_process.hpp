// Starts one of the fake servers of tests/fakes (a Python script) as a child process and reads
// the port it listens on: the first line the fake prints. The fake ends with the object: its
// standard input closes, and its process group is killed in case it did not stop by itself.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace pellora::testing {

class FakeProcess {
  public:
    // `name` says which fake in the errors; `script` is the file name in tests/fakes.
    FakeProcess(const std::string& name, std::string_view script, std::vector<std::string> args) {
        SpawnOptions options;
        options.program = "python3";
        options.args = {std::string(PELLORA_SOURCE_DIR) + "/tests/fakes/" + std::string(script)};
        options.args.insert(options.args.end(), std::make_move_iterator(args.begin()),
                            std::make_move_iterator(args.end()));
        options.stdin_mode = Stdio::Pipe;
        options.stdout_mode = Stdio::Pipe;
        options.new_process_group = true;
        options.on_drop = OnDrop::KillGroup;
        auto child = spawn(options);
        if (!child)
            throw std::runtime_error("cannot start " + name + ": " + child.error());
        m_child = std::move(*child);
        m_port = read_port(name);
    }

    int port() const { return m_port; }
    // The fake's origin on the loopback address: "http://127.0.0.1:<port>".
    std::string origin(std::string_view scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
    }

    // Ends the fake before the object goes, for an owner that cleans up after it.
    void stop() { m_child = Child(); }

  private:
    // The fake prints its port once it listens; twenty seconds is ample for the slowest start.
    int read_port(const std::string& name) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{m_child.stdout_pipe().get(), POLLIN, 0};
            if (::poll(&fd, 1, 200) <= 0)
                continue;
            char c;
            if (::read(fd.fd, &c, 1) != 1)
                break;
            if (c == '\n')
                return std::stoi(line);
            line.push_back(c);
        }
        throw std::runtime_error(name + " told no port");
    }

    Child m_child;
    int m_port = 0;
};

} // namespace pellora::testing
