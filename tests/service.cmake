# The service exchange: HTTP client, exchange, outcome rule.
sorvane_test(NAME service_http SOURCES service/HttpClientTest.cpp LIBS sorvane_service)
sorvane_test(NAME service_exchange SOURCES service/ExchangeTest.cpp LIBS sorvane_service)
sorvane_test(NAME service_outcome GUI SOURCES service/OutcomeTest.cpp LIBS sorvane_service)
