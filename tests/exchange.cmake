# The exchange with the service: HTTP client (no Qt), exchange, outcome and error rules.
sorvane_test(NAME exchange_http SOURCES exchange/HttpClientTest.cpp LIBS sorvane_http)
# The same suite with every transfer driven by the Qt event loop, as the windows do.
sorvane_test(NAME exchange_http_event_loop SOURCES exchange/HttpClientTest.cpp LIBS sorvane_exchange)
target_compile_definitions(exchange_http_event_loop PRIVATE SORVANE_HTTP_ON_EVENT_LOOP)
sorvane_test(NAME exchange_post SOURCES exchange/ExchangeTest.cpp exchange/RequestBodyTest.cpp LIBS sorvane_exchange)
sorvane_test(NAME exchange_outcome GUI
  SOURCES exchange/OutcomeTest.cpp exchange/ErrorConventionTest.cpp
  LIBS sorvane_exchange)
