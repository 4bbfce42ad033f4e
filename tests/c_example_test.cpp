// The README's C example: the file the build compiles is the text the README
// shows, it transcribes with a model written at test time, and a host project
// builds it against an installed tree through find_package(tovak).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_fixtures.h"
#include "runtime_test_util.h"

using namespace tovak_test;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The first ```c block of the README, without its fences.
std::string readme_c_block() {
    const std::string readme = read_file(README_MD);
    const std::string open = "\n```c\n";
    const size_t begin = readme.find(open);
    if (begin == std::string::npos) return "";
    const size_t body = begin + open.size();
    const size_t end = readme.find("\n```\n", body);
    return end == std::string::npos ? "" : readme.substr(body, end + 1 - body);
}

TEST(CExample, ReadmeShowsTheCompiledFile) {
    const std::string file = read_file(EXAMPLE_SOURCE);
    ASSERT_FALSE(file.empty()) << EXAMPLE_SOURCE;
    EXPECT_EQ(readme_c_block(), file) << "the README's C example differs from " << EXAMPLE_SOURCE;
}

struct Run {
    const char* name;
    std::vector<std::string> args;  // after the program
    int exit_code;
    std::string out;         // exact standard output
    std::string err_part;    // must appear on standard error ("" for no check)
};

// The same cases for the example built in the tree and built from an install.
void expect_runs(const std::string& program, const std::vector<Run>& runs) {
    for (const Run& c : runs) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcResult r = run_process(argv, "");
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.name << "\n" << r.err;
    }
}

std::vector<Run> example_runs() {
    const std::string speech = fixtures::speech_wav();
    const std::string stereo = fixtures::sox(speech, "c_example_44100_stereo.wav", "-r 44100 -c 2 -b 16");
    const std::string missing = scratch_dir() + "/no-such-recording.wav";
    return {
        {"recording", {scripted_moss_model(), speech}, 0, std::string(kScript) + "\n", ""},
        {"44.1 kHz stereo with a limit", {scripted_moss_model(), stereo, "2048"}, 0, std::string(kScript) + "\n", ""},
        {"missing recording", {scripted_moss_model(), missing}, 1, "", "transcription failed: "},
        {"missing model", {scratch_dir() + "/no-such-model.gguf", speech}, 1, "", "cannot load "},
        {"no arguments", {}, 2, "", "usage: "},
    };
}

TEST(CExample, TranscribesWithAGeneratedModel) {
    ASSERT_FALSE(fixtures::speech_wav().empty()) << "espeak-ng and sox make the recording";
    expect_runs(EXAMPLE_EXE, example_runs());
}

// Installs this build into a fresh prefix, builds the example as a separate
// project against it, and runs both the installed runtime and the example.
TEST(CExample, BuildsAgainstAnInstalledTree) {
    ASSERT_FALSE(fixtures::speech_wav().empty()) << "espeak-ng and sox make the recording";
    const std::string prefix = scratch_dir() + "/prefix";
    const std::string consumer = scratch_dir() + "/consumer";
    ProcResult r = run_process({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix}, "");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* installed : {"/bin/tovak-meeting-runtime", "/include/moss_transcribe_capi.h"}) {
        EXPECT_TRUE(std::filesystem::exists(prefix + installed)) << installed;
    }

    std::vector<std::string> configure = {CMAKE_COMMAND, "-S", EXAMPLES_DIR, "-B", consumer,
                                          "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_BUILD_TYPE=Release",
                                          "-DCMAKE_C_COMPILER=" CONSUMER_C_COMPILER,
                                          "-DCMAKE_CXX_COMPILER=" CONSUMER_CXX_COMPILER};
    // An instrumented engine needs its sanitizer runtimes at the host's link.
    const std::string sanitize_flags = CONSUMER_LINK_FLAGS;
    if (!sanitize_flags.empty()) configure.push_back("-DCMAKE_EXE_LINKER_FLAGS=" + sanitize_flags);
    r = run_process(configure, "");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    r = run_process({CMAKE_COMMAND, "--build", consumer}, "");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_runs(consumer + "/transcribe_file", example_runs());

    // The installed runtime serves as the built one does.
    r = run_process({prefix + "/bin/tovak-meeting-runtime", scripted_moss_model(), chat_model({"--preset", "verdict"})},
                    "PING\tp\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "READY\nOK\tp\t" + b64("pong") + "\n");
}

}  // namespace
