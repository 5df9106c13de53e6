// Window image capture (filled in by the window-services work).
