#pragma once
// Conversions between the GBK bytes that the core keeps and the text that
// widgets show. Invalid input never throws: undecodable bytes become U+FFFD,
// characters GBK lacks become "?".

#include <QString>
#include <string>

QString GbkToQString(const std::string& gbk);
std::string QStringToGbk(const QString& text);
std::string GbkToUtf8(const std::string& gbk);
std::string Utf8ToGbk(const std::string& utf8);
