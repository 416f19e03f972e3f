target_sources(market_tests PRIVATE
  feed_test.cpp
  feed_json_test.cpp
  ws_client_test.cpp
  fake_exchange.cpp
  test_ca.cpp
)
target_sources(market_tests PRIVATE feed_history_test.cpp)
