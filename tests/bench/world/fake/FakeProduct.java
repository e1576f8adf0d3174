package com.ondrix.fake;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpHandler;
import com.sun.net.httpserver.HttpServer;
import java.io.File;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.text.SimpleDateFormat;
import java.util.Date;
import java.util.Properties;
import java.util.Random;

/**
 * A stand-in for the three server products on the test bench. One program
 * serves all three: the jar's own product.properties says which product it is.
 * What it does on a given run is chosen through data/fake-behaviour.properties
 * (see the README beside this file); the file is read again whenever it changes,
 * so a test can switch a running product between states.
 *
 * Kept deliberately small and free of lambdas and string-concat bootstraps so
 * that the JVM answers its health endpoint well within a second of its start.
 */
public final class FakeProduct {
  static String key;
  static String name;
  static String startClass;
  static String manifestVersion;
  static int defaultPort;
  static boolean datalink;
  static File instDir;
  static File dataDir;
  static File logsDir;
  static File behaviourFile;
  static long behaviourStamp = -1;
  static Properties behaviour = new Properties();
  static final long t0 = System.currentTimeMillis();
  static int port;
  static String setupToken;
  static PrintStream out;

  private FakeProduct() {}

  public static void main(String[] args) throws Exception {
    out = new PrintStream(new FileOutputStream(FileDescriptor.out), true, "UTF-8");
    Properties p = new Properties();
    InputStream in = FakeProduct.class.getResourceAsStream("/com/ondrix/fake/product.properties");
    p.load(new java.io.InputStreamReader(in, StandardCharsets.UTF_8));
    in.close();
    key = p.getProperty("key");
    name = p.getProperty("name");
    startClass = p.getProperty("startClass");
    manifestVersion = p.getProperty("version");
    defaultPort = Integer.parseInt(p.getProperty("port"));
    datalink = "ondrix-datalink".equals(key);

    File jar = new File(FakeProduct.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    instDir = jar.getParentFile();
    String vqr = System.getenv("VQR_DATA_DIR");
    dataDir = (vqr != null && !vqr.isEmpty()) ? new File(vqr) : new File(instDir, "data");
    logsDir = new File(instDir, "logs");
    logsDir.mkdirs();
    behaviourFile = new File(dataDir, "fake-behaviour.properties");
    reloadBehaviour();

    port = choosePort(args);
    info("Starting " + startClass + " v" + version() + " using Java " + System.getProperty("java.version")
        + " with PID " + ProcessHandle.current().pid() + " (" + jar.getPath() + " started in " + instDir.getPath() + ")");
    String cp = System.getenv("CHECK_PORT");
    if (cp != null && !cp.isEmpty()) info("CHECK_PORT=" + cp);
    info("Tomcat initialized with port(s): " + port + " (http)");

    if (!get("exit_at_start", "").isEmpty()) {
      error("Application run failed: fake product told to exit at start (" + behaviourFile.getPath() + ")");
      System.exit(parseInt(get("exit_at_start", "1"), 1));
    }
    if (bool("ignore_sigterm", false)) {
      sun.misc.Signal.handle(new sun.misc.Signal("TERM"), sun.misc.SignalHandler.SIG_IGN);
      info("SIGTERM will be ignored");
    } else {
      Runtime.getRuntime().addShutdownHook(new Thread() {
        @Override
        public void run() {
          info("Shutting down " + name);
        }
      });
    }

    long delay = parseInt(get("healthy_after_ms", "0"), 0);
    if (delay > 0) Thread.sleep(delay);
    if ("closed".equals(get("never_healthy", ""))) {
      info("never opening port " + port);
      Thread.sleep(Long.MAX_VALUE);
    }

    HttpServer server;
    try {
      server = HttpServer.create(new InetSocketAddress(port), 50);
    } catch (java.io.IOException e) {
      error("Web server failed to start. Port " + port + " was already in use. (" + e.getMessage() + ")");
      System.exit(1);
      return;
    }
    server.createContext("/", new Handler(false));
    server.start();
    int second = parseInt(get("second_port", "0"), 0);
    if (second > 0) {
      HttpServer s2 = HttpServer.create(new InetSocketAddress(second), 50);
      s2.createContext("/", new Handler(true));
      s2.start();
      info("Management server started on port " + second);
    }
    info("Started " + startClass + " in " + (System.currentTimeMillis() - t0) / 1000.0 + " seconds");

    if (datalink) maybePrintToken();

    long exitAfter = parseInt(get("exit_after_ms", "0"), 0);
    if (exitAfter > 0) {
      Thread.sleep(exitAfter);
      error("fake product told to exit after " + exitAfter + " ms");
      System.exit(parseInt(get("exit_code", "1"), 1));
    }
  }

  // --- configuration -------------------------------------------------------

  // As Spring Boot: SERVER_PORT, then the active profile's file, then the
  // plain one.
  static int choosePort(String[] args) {
    String env = System.getenv("SERVER_PORT");
    if (env != null && !env.trim().isEmpty()) return Integer.parseInt(env.trim());
    String profile = System.getenv("SPRING_PROFILES_ACTIVE");
    for (String a : args) {
      if (a.startsWith("--spring.profiles.active=")) profile = a.substring(a.indexOf('=') + 1);
    }
    String[] files = {
      profile == null || profile.isEmpty() ? null : "config/application-" + profile + ".properties",
      "config/application.properties"
    };
    for (String f : files) {
      if (f == null) continue;
      File conf = new File(instDir, f);
      if (!conf.isFile()) continue;
      String v = loadProps(conf).getProperty("server.port");
      if (v != null && !v.trim().isEmpty()) return Integer.parseInt(v.trim());
    }
    return defaultPort;
  }

  static Properties loadProps(File f) {
    Properties pr = new Properties();
    try (InputStream in = new FileInputStream(f)) {
      pr.load(new java.io.InputStreamReader(in, StandardCharsets.UTF_8));
    } catch (Exception e) {
      // an unreadable file counts as empty
    }
    return pr;
  }

  static synchronized void reloadBehaviour() {
    long stamp = behaviourFile.isFile() ? behaviourFile.lastModified() + behaviourFile.length() : 0;
    if (stamp == behaviourStamp) return;
    behaviourStamp = stamp;
    behaviour = stamp == 0 ? new Properties() : loadProps(behaviourFile);
  }

  /** A behaviour value; "KEY@VERSION" wins over "KEY" for the running version. */
  static synchronized String get(String k, String def) {
    String v = behaviour.getProperty(k + "@" + manifestVersion);
    if (v == null) v = behaviour.getProperty(k);
    return v == null ? def : v.trim();
  }

  static boolean bool(String k, boolean def) {
    String v = get(k, "");
    if (v.isEmpty()) return def;
    return v.equals("true") || v.equals("1") || v.equals("yes");
  }

  static int parseInt(String v, int def) {
    try {
      return Integer.parseInt(v.trim());
    } catch (Exception e) {
      return def;
    }
  }

  static long elapsed() {
    return System.currentTimeMillis() - t0;
  }

  static String version() {
    return get("version", manifestVersion);
  }

  /** The database URL the product is configured with, or null. */
  static String dbUrl() {
    if (datalink) {
      String env = System.getenv("DB_URL");
      if (env != null && !env.isEmpty()) return env;
      File f = new File(dataDir, "datalink.properties");
      if (f.isFile()) {
        String v = loadProps(f).getProperty("DB_URL");
        if (v != null && !v.trim().isEmpty()) return v.trim();
      }
      return null;
    }
    String env = System.getenv("KZ_DB_URL");
    if (env != null && !env.isEmpty()) return env;
    File f = new File(dataDir, "work/database.config");
    if (f.isFile()) {
      try {
        String s = new String(Files.readAllBytes(f.toPath()), StandardCharsets.UTF_8);
        int i = s.indexOf("\"url\"");
        if (i >= 0) {
          int a = s.indexOf('"', s.indexOf(':', i) + 1);
          int b = s.indexOf('"', a + 1);
          if (a > 0 && b > a) return s.substring(a + 1, b);
        }
      } catch (Exception e) {
        return null;
      }
    }
    return null;
  }

  static long reachStamp;
  static boolean reachCached;

  /** Whether the database's host and port accept a TCP connection (cached for 2 s). */
  static synchronized boolean dbReachable(String url) {
    if (System.currentTimeMillis() - reachStamp < 2000) return reachCached;
    reachStamp = System.currentTimeMillis();
    reachCached = true;
    String pre = "jdbc:postgresql://";
    if (url.toLowerCase().startsWith(pre)) {
      String rest = url.substring(pre.length());
      int slash = rest.indexOf('/');
      String hp = slash >= 0 ? rest.substring(0, slash) : rest;
      int at = hp.lastIndexOf('@');
      if (at >= 0) hp = hp.substring(at + 1);
      int colon = hp.lastIndexOf(':');
      String host = colon >= 0 ? hp.substring(0, colon) : hp;
      int p = colon >= 0 ? parseInt(hp.substring(colon + 1), 5432) : 5432;
      try (Socket s = new Socket()) {
        s.connect(new InetSocketAddress(host, p), 500);
      } catch (Exception e) {
        reachCached = false;
      }
    }
    return reachCached;
  }

  // --- logs ----------------------------------------------------------------

  static final SimpleDateFormat STAMP = new SimpleDateFormat("yyyy-MM-dd HH:mm:ss.SSS");

  static synchronized void line(String level, String msg, boolean errorFile) {
    String l = STAMP.format(new Date()) + " " + level + " " + ProcessHandle.current().pid() + " --- [main] "
        + startClass + " : " + msg;
    out.println(l);
    appendTo(datalink ? "ondrix-datalink.log" : "ondrix-data-info.log", l);
    if (errorFile && !datalink) appendTo("ondrix-data-error.log", l);
  }

  static void appendTo(String file, String l) {
    try (OutputStream o = new FileOutputStream(new File(logsDir, file), true)) {
      o.write((l + "\n").getBytes(StandardCharsets.UTF_8));
    } catch (Exception e) {
      // logs are best effort, like a product's file appender
    }
  }

  static void info(String msg) {
    line(" INFO", msg, false);
  }

  static void error(String msg) {
    line("ERROR", msg, true);
  }

  static void maybePrintToken() {
    String mode = get("print_token", "auto");
    if (mode.equals("false")) return;
    if (mode.equals("auto") && health().bootstrapped) return;
    String env = System.getenv("VQR_SETUP_TOKEN");
    String style = get("token_style", "");
    String fixed = get("setup_token", "");
    String text;
    if (env != null && !env.isEmpty()) {
      setupToken = env;
      text = style.equals("value") ? env : "（使用部署时设置的 VQR_SETUP_TOKEN）";
    } else if (style.equals("config")) {
      setupToken = fixed.isEmpty() ? randomToken() : fixed;
      text = "（已使用配置文件里的 VQR_SETUP_TOKEN：" + new File(dataDir, "datalink.properties").getPath() + "）";
    } else {
      setupToken = fixed.isEmpty() ? randomToken() : fixed;
      text = setupToken;
    }
    info("初始化令牌：" + text);
  }

  static String randomToken() {
    String abc = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    Random r = new Random(System.nanoTime() ^ ProcessHandle.current().pid());
    StringBuilder b = new StringBuilder();
    for (int i = 0; i < 24; i++) b.append(abc.charAt(r.nextInt(abc.length())));
    return b.toString();
  }

  // --- health --------------------------------------------------------------

  static final class Health {
    boolean up;
    String mode;
    boolean bootstrapped;
    boolean dbConfigured;
    boolean dbReachable;
    String lastError;
    int activeNodes;
    boolean adminInitialized;
    String schemaVersion;
  }

  static final String DEFAULT_DB_ERROR =
      "FATAL: password authentication failed for user \"meta\" "
      + "(jdbc:postgresql://meta:S3cret-Pw@db.internal:5432/meta?password=S3cret-Pw)";

  static Health health() {
    reloadBehaviour();
    Health h = new Health();
    long el = elapsed();
    String url = dbUrl();
    h.up = get("never_healthy", "").isEmpty() || get("never_healthy", "").equals("false");
    h.dbConfigured = bool("db_configured", url != null);
    h.dbReachable = h.dbConfigured && bool("db_reachable", url == null || dbReachable(url));
    boolean waiting = bool("waiting", false);
    long waitFor = parseInt(get("waiting_for_ms", "0"), 0);
    if (waiting && waitFor > 0 && el >= waitFor) waiting = false;
    int nodes = parseInt(get("cluster_nodes", "0"), 0);
    h.mode = waiting ? "waiting" : nodes > 0 ? "CLUSTER" : "STANDALONE";
    h.activeNodes = nodes > 0 ? nodes : 1;
    if (waiting) {
      h.dbConfigured = true;
      h.dbReachable = false;
      h.lastError = get("last_error", DEFAULT_DB_ERROR);
    } else if (!get("last_error", "").isEmpty()) {
      h.lastError = get("last_error", "");
    } else if (h.dbConfigured && !h.dbReachable) {
      h.lastError = "Connection to " + url + " refused";
    }
    boolean boot = bool("bootstrapped", h.dbConfigured);
    long bootAfter = parseInt(get("bootstrapped_after_ms", "0"), 0);
    if (bootAfter > 0) boot = el >= bootAfter;
    h.bootstrapped = boot;
    h.adminInitialized = bool("admin_initialized", boot);
    String sv = get("schema_version", datalink ? "1" : "");
    h.schemaVersion = sv.isEmpty() ? null : sv;
    return h;
  }

  static String healthJson() {
    Health h = health();
    StringBuilder b = new StringBuilder();
    b.append("{\"status\":").append(q(h.up ? "UP" : "DOWN"));
    b.append(",\"mode\":").append(q(h.mode));
    b.append(",\"bootstrapped\":").append(h.bootstrapped);
    b.append(",\"dbConfigured\":").append(h.dbConfigured);
    b.append(",\"dbReachable\":").append(h.dbReachable);
    b.append(",\"lastError\":").append(q(h.lastError));
    b.append(",\"activeNodes\":").append(h.activeNodes);
    b.append(",\"adminInitialized\":").append(h.adminInitialized);
    b.append(",\"schemaVersion\":").append(q(h.schemaVersion));
    b.append(",\"version\":").append(q(version()));
    b.append('}');
    if (bool("wrap", datalink)) return "{\"code\":0,\"message\":\"success\",\"data\":" + b + "}";
    return b.toString();
  }

  static String q(String s) {
    if (s == null) return "null";
    StringBuilder b = new StringBuilder("\"");
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      if (c == '"' || c == '\\') b.append('\\').append(c);
      else if (c < 0x20) b.append(String.format("\\u%04x", (int) c));
      else b.append(c);
    }
    return b.append('"').toString();
  }

  static String env(String k) {
    return q(System.getenv(k));
  }

  static String infoJson() {
    StringBuilder b = new StringBuilder();
    b.append("{\"product\":").append(q(key));
    b.append(",\"startClass\":").append(q(startClass));
    b.append(",\"version\":").append(q(version()));
    b.append(",\"manifestVersion\":").append(q(manifestVersion));
    b.append(",\"pid\":").append(ProcessHandle.current().pid());
    b.append(",\"port\":").append(port);
    b.append(",\"instDir\":").append(q(instDir.getPath()));
    b.append(",\"dataDir\":").append(q(dataDir.getPath()));
    b.append(",\"cwd\":").append(q(System.getProperty("user.dir")));
    b.append(",\"user\":").append(q(System.getProperty("user.name")));
    b.append(",\"javaHome\":").append(q(System.getProperty("java.home")));
    b.append(",\"maxMemory\":").append(Runtime.getRuntime().maxMemory());
    b.append(",\"uptimeMs\":").append(elapsed());
    b.append(",\"env\":{\"SERVER_PORT\":").append(env("SERVER_PORT"));
    b.append(",\"CHECK_PORT\":").append(env("CHECK_PORT"));
    b.append(",\"JVM_XMX\":").append(env("JVM_XMX"));
    b.append(",\"VQR_DATA_DIR\":").append(env("VQR_DATA_DIR"));
    b.append(",\"DB_URL\":").append(env("DB_URL"));
    b.append(",\"PATH\":").append(env("PATH"));
    b.append(",\"VQR_SETUP_TOKEN_set\":").append(System.getenv("VQR_SETUP_TOKEN") != null);
    b.append("},\"dbUrl\":").append(q(dbUrl()));
    b.append(",\"setupToken\":").append(q(setupToken));
    b.append('}');
    return b.toString();
  }

  static final class Handler implements HttpHandler {
    final boolean second;

    Handler(boolean second) {
      this.second = second;
    }

    @Override
    public void handle(HttpExchange ex) throws java.io.IOException {
      String path = ex.getRequestURI().getPath();
      int status = 200;
      String type = "application/json";
      String body;
      boolean health = path.equals("/api/health") && !(second && !bool("second_port_health", true));
      if (health) {
        body = healthJson();
        if (body.contains("\"status\":\"DOWN\"")) status = 503;
      } else if (path.equals("/api/app/version") && !datalink) {
        body = "{\"version\":" + q(version()) + ",\"name\":" + q(name) + "}";
      } else if (path.equals("/api/fake/info")) {
        body = infoJson();
      } else if (path.equals("/") || path.equals("/setup")) {
        type = "text/html; charset=utf-8";
        body = "<!doctype html><title>" + name + "</title><h1>" + name + " " + version() + "</h1>";
      } else {
        status = 404;
        body = "{\"status\":404,\"error\":\"Not Found\",\"path\":" + q(path) + "}";
      }
      byte[] bytes = body.getBytes(StandardCharsets.UTF_8);
      ex.getResponseHeaders().set("Content-Type", type);
      ex.sendResponseHeaders(status, bytes.length);
      OutputStream o = ex.getResponseBody();
      o.write(bytes);
      o.close();
    }
  }
}
