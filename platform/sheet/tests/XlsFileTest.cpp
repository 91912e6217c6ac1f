int XlsFileTestPlaceholder;
