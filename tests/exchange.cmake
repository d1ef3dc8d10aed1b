# The exchange with the service: HTTP client (no Qt), exchange, outcome and error rules.
sorvane_test(NAME exchange_http SOURCES exchange/HttpClientTest.cpp LIBS sorvane_http)
sorvane_test(NAME exchange_post SOURCES exchange/ExchangeTest.cpp exchange/RequestBodyTest.cpp LIBS sorvane_exchange)
sorvane_test(NAME exchange_outcome GUI
  SOURCES exchange/OutcomeTest.cpp exchange/ErrorConventionTest.cpp
  LIBS sorvane_exchange)
