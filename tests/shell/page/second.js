window.secondLoaded = true;
