import { render } from "preact";
import { App } from "./app/App";
import { NativeApi } from "./native/api";
import { detectTransport } from "./native/transport";
import "./styles/app.css";

const api = new NativeApi(detectTransport());
const root = document.getElementById("app");
if (root) render(<App api={api} />, root);
