target_sources(orvex_market PRIVATE feed.cpp feed_json.cpp symbols.cpp candle_file.cpp)
