document.addEventListener("DOMContentLoaded", function () {
  var now = document.getElementById("now");
  if (now) now.textContent = "Страница открыта " + new Date().toLocaleString("ru-RU");
});
