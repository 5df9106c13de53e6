// Compiled only for the headers every suite shares (tovak_test_headers in cmake/TovakHelpers.cmake).
