import url from "../public/vanilla_bg.mp4";

export default url;
