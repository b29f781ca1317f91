// The HTTP/1.1 answer reader, fed from memory: however an answer's bytes are split, it reads the
// same. (The reader against real sockets is exercised through the OTLP client's tests.)
#include "net/http_answer.h"

#include <string>

#include <gtest/gtest.h>

namespace lumo::net::http {
namespace {

// However the answer's bytes are split, it reads the same.
TEST(HttpAnswer, ReadsTheSameHoweverItArrives) {
  for (const std::string& answer : {
           std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n"),
           std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\nContent-Length: 1\r\n\r\nx"),
           std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"),
           std::string("HTTP/1.1 200 OK\r\n"),
       }) {
    const AnswerCheck whole = check_answer(answer);
    for (std::size_t piece : {1, 2, 7}) {
      const AnswerCheck split = check_answer(answer, piece);
      EXPECT_EQ(split.complete, whole.complete) << answer << " in pieces of " << piece;
      EXPECT_EQ(split.status, whole.status) << answer;
      EXPECT_EQ(split.error, whole.error) << answer;
    }
  }
  EXPECT_TRUE(check_answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 1).complete);
  const AnswerCheck nothing = check_answer("");
  EXPECT_FALSE(nothing.complete);
  EXPECT_TRUE(nothing.retry) << "a connection closed before any answer is tried again";
}

}  // namespace
}  // namespace lumo::net::http
