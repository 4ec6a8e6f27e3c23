/*
 * Checks that an exception thrown inside a coroutine command comes back from `run_command` as a
 * failed outcome with the expected text. A table pairs a function that throws with that text. Each
 * row becomes a test of its own, in which `throwing` wraps the function as a command and the
 * outcome's error is compared with the row.
 */
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include "zarn_books/runtime.hpp"

namespace {

using zarn_books::Command;
using zarn_books::CommandOutcome;

// The `co_return` makes this a coroutine, so the fault is thrown in the command's own body, where
// its promise deals with it. `fault` is taken by value so that the coroutine frame holds its own
// copy.
Command throwing(std::function<void()> fault) {
  fault();
  co_return CommandOutcome{};
}

struct ExceptionCase {
  const char* name;
  std::function<void()> fault;
  std::string text;
};

// gtest finds this through the struct's namespace; without it a failure would show the case as raw
// bytes.
void PrintTo(const ExceptionCase& c, std::ostream* out) { *out << c.name; }

class CommandExceptions : public testing::TestWithParam<ExceptionCase> {};

// Nothing a command throws aborts the program: it ends the command as its failure.
TEST_P(CommandExceptions, EndTheCommandAsItsFailure) {
  const auto outcome = zarn_books::run_command(throwing(GetParam().fault));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandExceptions,
    testing::Values(
        ExceptionCase{"OutOfMemory", [] { throw std::bad_alloc(); }, "out of memory"},
        ExceptionCase{"SystemError", [] { throw std::system_error(EAGAIN, std::system_category(), "thread"); },
                      "Resource temporarily unavailable (os error 11)"},
        ExceptionCase{"BoostSystemError",
                      [] { throw boost::system::system_error(EMFILE, boost::system::system_category(), "accept"); },
                      "Too many open files (os error 24)"},
        // Its what() would add the category and the source location.
        ExceptionCase{"BoostSystemErrorOfAnotherCategory",
                      [] {
                        // Static because the error code keeps just a pointer to the location,
                        // which must still be valid after the throw has left this function.
                        static constexpr boost::source_location here = BOOST_CURRENT_LOCATION;
                        const boost::system::error_code beast = boost::beast::http::error::end_of_stream;
                        throw boost::system::system_error(
                            boost::system::error_code(beast.value(), beast.category(), &here));
                      },
                      "end of stream"},
        ExceptionCase{"AnyException", [] { throw std::runtime_error("broken\nin two"); }, "broken\\nin two"},
        ExceptionCase{"NotAnException", [] { throw 42; }, "unknown exception"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
