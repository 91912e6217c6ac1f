// The demo's start page. The server puts the visitor's data and menu into the
// page (`userdata`); this draws them: a sign-in form for a visitor, the
// user's name, menu and sign-out for a signed-in user, and the demo's
// services with their answers. Texts from the server are set as text, never
// as markup.
(function () {
  "use strict";
  var user = typeof userdata === "object" && userdata ? userdata : {};
  var root = document.getElementById("app") || document.body;

  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (name) {
      if (name === "text") node.textContent = attrs[name];
      else node.setAttribute(name, attrs[name]);
    });
    (children || []).forEach(function (child) { node.appendChild(child); });
    return node;
  }

  function service(app, query) {
    return "/webservice/" + app + "/execute" + (query ? "?" + query : "");
  }

  function header() {
    var title = el("div", {}, [el("h1", { text: "Morvanta" })]);
    if (user.inst_name) title.appendChild(el("div", { "class": "muted", text: user.inst_name }));
    return el("header", {}, [
      el("img", { src: "/images/logo.svg", alt: "", width: "48", height: "48" }), title
    ]);
  }

  // Posts the form to /login as the server's sign-in expects it and reloads
  // the page, which then carries the user's data and cookies.
  function signInForm() {
    var error = el("p", { id: "sign-in-error", "class": "error", hidden: "" });
    var form = el("form", { id: "sign-in", "class": "sign-in", method: "post", action: "/login" }, [
      el("label", { "for": "user-name-input", text: "Пользователь" }),
      el("input", { id: "user-name-input", name: "user-name", autocomplete: "username", required: "" }),
      el("label", { "for": "user-password", text: "Пароль" }),
      el("input", { id: "user-password", name: "user-password", type: "password",
        autocomplete: "current-password", required: "" }),
      el("button", { type: "submit", text: "Войти" })
    ]);
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      error.hidden = true;
      fetch("/login", { method: "POST", credentials: "same-origin",
        body: new URLSearchParams(new FormData(form)) })
        .then(function (reply) { return reply.json().catch(function () { return {}; }); })
        .then(function (answer) {
          if (answer.result === true) {
            window.location.replace("/");
            return;
          }
          error.textContent = answer.error || "Неверное имя пользователя или пароль";
          error.hidden = false;
        })
        .catch(function () {
          error.textContent = "Сервер не отвечает";
          error.hidden = false;
        });
    });
    return el("section", {}, [el("h2", { text: "Вход" }), form, error]);
  }

  function signedIn() {
    var section = el("section", {}, [
      el("div", { "class": "user" }, [
        el("span", { text: "Пользователь:" }),
        el("strong", { id: "user-name", text: user.username || user.userid }),
        el("a", { id: "sign-out", href: "/logout", text: "Выйти" })
      ])
    ]);
    if (user.chpwd === 1) section.appendChild(el("p", { "class": "error", text: "Смените пароль." }));
    // A module with a suffix ("app.x(205)") opens its application's folder.
    // A web service is always called with a service name, and most
    // applications have no default one: a button opens the service the demo
    // has for its application, and an application without one is listed
    // without a button.
    var menu = el("ul", { id: "menu", "class": "menu" });
    (user.modules || []).forEach(function (module) {
      var folder = String(module.name).split("(")[0];
      var page = applicationPages[folder];
      var item = page
        ? serviceLink(module.title, service(folder, page[0]), page[1])
        : el("span", { text: module.title + " (нет страницы в демонстрации)" });
      item.title = module.category || "";
      if (page && module.color) item.style.background = module.color;
      menu.appendChild(el("li", {}, [item]));
    });
    if (!menu.children.length) menu = el("p", { id: "menu", text: "Нет доступных приложений." });
    section.appendChild(el("h2", { text: "Приложения" }));
    section.appendChild(menu);
    return section;
  }

  // Services that answer a document are asked for JSON and shown on the page:
  // a browser's own request accepts XML, and the server answers that with SOAP.
  // Files (PDF, xlsx) are plain links.
  var answer = el("pre", { id: "answer", "class": "answer", hidden: "" });

  // Lays a JSON text out one member a line, keeping every member as sent:
  // repeated elements come as repeated keys ("pupil" once per row), of which
  // JSON.parse keeps only the last.
  function indentJson(text) {
    var out = "", depth = 0, inString = false, escaped = false;
    function newline() { out += "\n" + "  ".repeat(depth); }
    for (var i = 0; i < text.length; i++) {
      var c = text[i];
      if (inString) {
        out += c;
        if (escaped) escaped = false;
        else if (c === "\\") escaped = true;
        else if (c === "\"") inString = false;
      } else if (c === "\"") {
        inString = true;
        out += c;
      } else if (c === "{" || c === "[") {
        var close = c === "{" ? "}" : "]";
        var rest = text.slice(i + 1).trimStart();
        if (rest[0] === close) {
          out += c + close;
          i = text.length - rest.length;
        } else {
          out += c;
          depth++;
          newline();
        }
      } else if (c === "}" || c === "]") {
        depth--;
        newline();
        out += c;
      } else if (c === ",") {
        out += c;
        newline();
      } else if (c === ":") {
        out += ": ";
      } else if (!/\s/.test(c)) {
        out += c;
      }
    }
    return out;
  }

  function showAnswer(url, method) {
    answer.hidden = false;
    answer.textContent = "…";
    answer.removeAttribute("data-status");
    fetch(url, { method: method || "GET", credentials: "same-origin",
      headers: { Accept: "application/json" } })
      .then(function (reply) {
        return reply.text().then(function (text) {
          try {
            JSON.parse(text);
            text = indentJson(text);
          } catch (e) { /* not JSON: as sent */ }
          answer.textContent = (reply.ok ? "" : reply.status + " " + reply.statusText + "\n") + text;
          answer.setAttribute("data-status", reply.status);
        });
      })
      .catch(function () { answer.textContent = "Сервер не отвечает"; });
  }

  // Files (PDF, xlsx, exam containers) are plain links, marked for the eye
  // and for tests; the rest answer on the page.
  function serviceLink(title, url, asFile, method) {
    var link = el("a", { href: url, text: title });
    if (asFile) link.className = "file";
    else {
      link.addEventListener("click", function (event) {
        event.preventDefault();
        showAnswer(url, method);
      });
    }
    return link;
  }

  // What a menu button opens, by application: the query of a service that
  // answers the application's user, and whether it answers a file.
  var applicationPages = {
    "app.demo": ["", false], // its default service, the greeting
    "app.cj": ["action=print&id=1", true], // the demo user's class journal
    "app.test_plan": ["action=export&id=1001", true], // the demo test's container
    "app.test_scan": ["action=export&id=1001", true], // its scanned blanks
    "app.odb": ["action=scs_get", false], // the security policy
    "app.admin": ["action=status", false] // the task table
  };

  function holds(folder) {
    return (user.modules || []).some(function (module) {
      return String(module.name).split("(")[0] === folder;
    });
  }

  // The demo's services; the last member says whom a service serves (its
  // application's users, or any signed-in user), so that nobody is shown a
  // link that only refuses them.
  var anyone = function () { return true; };
  var signedInUser = function () { return Boolean(user.userid); };
  var demoUser = function () { return holds("app.demo"); };
  var administrator = function () { return holds("app.admin"); };
  var demoServices = [
    ["Приветствие", service("app.demo", "action=hello&name=" + encodeURIComponent("Анна")), false, "GET", anyone],
    ["Приветствие сценарием", service("app.demo", "action=greet&name=" + encodeURIComponent("Анна")), false, "GET", anyone],
    ["Ученики класса 5А", service("app.demo", "action=rows&class=" + encodeURIComponent("5А")), false, "GET", anyone],
    ["Ученики, родившиеся в 2014 году", service("app.demo", "action=report&from=2014-01-01&to=2014-12-31"), false, "GET", demoUser],
    ["Мой профиль", service("app.demo", "action=profile"), false, "POST", signedInUser],
    ["Карточка школы с QR-кодом (PDF)", service("app.demo", "action=card"), true, "GET", anyone],
    ["Ученики (отчёт PDF)", service("app.demo", "action=pupils-pdf"), true, "GET", anyone],
    ["Ученики (таблица xlsx)", service("app.demo", "action=pupils-xlsx"), true, "GET", anyone],
    ["Ученики (таблица в PDF)", service("app.demo", "action=pupils-xlsx&format=pdf"), true, "GET", anyone],
    ["Задачи сервера (администратор)", service("app.admin", "action=status"), false, "GET", administrator]
  ];

  function services() {
    var list = el("ul", { id: "services" });
    demoServices.forEach(function (entry) {
      if (!entry[4]()) return;
      list.appendChild(el("li", {}, [serviceLink(entry[0], entry[1], entry[2], entry[3])]));
    });
    return el("section", {}, [el("h2", { text: "Сервисы демонстрации" }), list, answer]);
  }

  function footer() {
    var parts = [user.server_version, user.inst_name ? user.inst_name + " " + (user.inst_ver || "") : ""];
    return el("footer", { "class": "muted", text: parts.filter(Boolean).join(" · ") });
  }

  root.textContent = "";
  root.appendChild(header());
  root.appendChild(user.userid ? signedIn() : signInForm());
  root.appendChild(services());
  root.appendChild(footer());
})();
